// Proxy addresses shown in logs.
#pragma once

#include <string>

namespace wdl {

// A proxy URL fit for the log: "user:password@" becomes "user:...@" (scheme kept); text without
// credentials is returned unchanged.
std::string replacePassword(const std::string& text);

}  // namespace wdl
