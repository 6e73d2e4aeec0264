// The version text stamped at build time and the short version derived from it.
#pragma once

#include <string>

namespace wdl::core {

// "Wendrel <version> - <build date and time> - <commit>", or the manual-build fallback.
const std::string& versionText();

// The second space-separated word of the version text ("dev" for the fallback).
std::string shortVersion(const std::string& versionText);

}  // namespace wdl::core
