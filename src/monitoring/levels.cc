#include "monitoring/levels.h"

#include "base/strings.h"
#include "re2/re2.h"

namespace wdl::monitoring {

const std::map<std::string, int>& monitoringFeatures() {
  static const std::map<std::string, int> features = {{"none", 0},  {"false", 0}, {"util", 1},
                                                      {"extra", 2}, {"all", 3},   {"true", 3}};
  return features;
}

std::string levelNameList(const std::map<std::string, int>& levels) {
  std::string out;
  for (const auto& [name, level] : levels) out += (out.empty() ? "" : "|") + name;
  return out;
}

const std::string& monitoringFeatureNameList() {
  static const std::string list = levelNameList(monitoringFeatures());
  return list;
}

bool isMonitoringFeatureName(std::string_view name) {
  static const RE2 re("^(?i:" + monitoringFeatureNameList() + ")$");
  return RE2::FullMatch(name, re);
}

std::string canonicalFeatureName(std::string_view name) {
  std::string lower = lowerAscii(name);
  if (lower == "true") return "all";
  if (lower == "false") return "none";
  return lower;
}

// Case matters here: "ALL" gives 0, like any unknown name, unless canonicalFeatureName has lowered
// it first.
int featureLevel(const std::string& name) {
  auto it = monitoringFeatures().find(name);
  return it == monitoringFeatures().end() ? 0 : it->second;
}

}  // namespace wdl::monitoring
