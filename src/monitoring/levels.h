// The names of the monitoring levels, as the control endpoint and the state file use them.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace wdl::monitoring {

// "none" and "false" 0, "util" 1, "extra" 2, "all" and "true" 3.
const std::map<std::string, int>& monitoringFeatures();
// The names joined with "|", for the error message of an unknown name.
const std::string& monitoringFeatureNameList();
// The names of a level table joined with "|" in the table's order; Docker's table lists its
// names the same way.
std::string levelNameList(const std::map<std::string, int>& levels);
// True for any of the names, in any case.
bool isMonitoringFeatureName(std::string_view name);
// The name as stored: lower case, "true" as "all", "false" as "none".
std::string canonicalFeatureName(std::string_view name);
// The level of a stored name, looked up exactly; 0 for a name not in the table.
int featureLevel(const std::string& name);

}  // namespace wdl::monitoring
