// The operating system's shutdown command: restart ("reboot") or power off (any other kind) in
// 120 s, with the agent's comment.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace wdl::os {

// The arguments after the program "shutdown": "/r" for "reboot", "/s" for every other kind, then
// "/c", "Shutdown by Wendrel10", "/t", "120".
std::vector<std::string> shutdownArgs(const std::string& kind);

// Runs "shutdown" (found on the search path) and waits for it. Its output is captured, both
// streams together; a failure is "shutdown <flag> failed with: <output>", or with the start or
// exit error when it printed nothing.
Error osShutdown(const std::string& kind);

}  // namespace wdl::os
