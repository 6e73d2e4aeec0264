/*
 * A single static map, built on first use, is the source for the name list, the match pattern and
 * the lookups in both directions, so these follow whatever entries it holds.
 */
#include "docker/levels.h"

#include <re2/re2.h>

#include "base/strings.h"
#include "monitoring/levels.h"

namespace wdl::docker {

const std::map<std::string, int>& dockerFeatures() {
  static const std::map<std::string, int> levels = {
      {"none", LevelNone}, {"tags", LevelTags}, {"all", LevelAll}};
  return levels;
}

const std::string& dockerFeatureNameList() {
  static const std::string list = monitoring::levelNameList(dockerFeatures());
  return list;
}

bool isDockerFeatureName(std::string_view name) {
  // The list's "|" separators serve as the pattern's alternatives, so a level name must contain no
  // regex metacharacters.
  static const RE2 re("^(?i:" + dockerFeatureNameList() + ")$");
  return RE2::FullMatch(name, re);
}

int dockerLevelOf(std::string_view name) {
  auto it = dockerFeatures().find(lowerAscii(name));
  return it == dockerFeatures().end() ? -1 : it->second;
}

std::string dockerLevelName(int level) {
  for (const auto& [name, l] : dockerFeatures()) {
    if (l == level) return name;
  }
  return "";
}

}  // namespace wdl::docker
