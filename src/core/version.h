// The version text of the build (from the checkout it was built from) and the short version
// derived from it.
#pragma once

#include <string>
#include <string_view>

namespace wdl::core {

// The operating-system family whose agent rules this build follows: the fresh-boot rule of the
// state file and the decommission order of the lifecycle depend on it. The platform layer gives
// those rules what they need here too (real creation times, a boot time, a shutdown command).
inline constexpr std::string_view osType = "windows";

// "Wendrel <version> - <commit date and time, UTC> - <commit>", or the manual-build fallback.
const std::string& versionText();

// The second space-separated word of the version text ("dev" for the fallback).
std::string shortVersion(const std::string& versionText);

}  // namespace wdl::core
