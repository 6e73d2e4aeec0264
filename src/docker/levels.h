// The Docker tracking levels and their names, as the control endpoint and the state file use
// them.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace wdl::docker {

inline constexpr int LevelNone = 0;  // no tracking
inline constexpr int LevelTags = 1;  // the "px_docker" tags only
inline constexpr int LevelAll = 2;   // tags and container metrics

// "none", "tags" and "all" with their levels.
const std::map<std::string, int>& dockerFeatures();
// The names joined with "|", as the refusal of a bad name lists them.
const std::string& dockerFeatureNameList();
// True for any of the names, in any case.
bool isDockerFeatureName(std::string_view name);
// The level of a name in any case ("ALL" is 2); -1 for anything else.
int dockerLevelOf(std::string_view name);
// The name of a level; empty for a level without one.
std::string dockerLevelName(int level);

}  // namespace wdl::docker
