// Names the calling thread, so top -H, /proc/PID/task/*/comm and a debugger show which thread is
// which. Every thread the agent starts calls this first, with a name starting "wdl-".
#pragma once

#include <string_view>

namespace wdl {

// Names longer than the system allows (15 bytes on Linux) are cut. A failure changes nothing
// else and is not reported: a name is a help for people, not a function of the agent.
void setThreadName(std::string_view name);

}  // namespace wdl
