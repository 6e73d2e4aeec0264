// Small helpers of start-up shared with other parts of the agent.
#pragma once

#include <string>

namespace wdl::core {

// A proxy URL fit for the log: "user:password@" becomes "user:...@" (scheme kept); text without
// credentials is returned unchanged.
std::string replacePassword(const std::string& text);

}  // namespace wdl::core
