/*
 * Builds shutdown's arguments; the flag stays first because osShutdown quotes args[0] in errors.
 */
#include "os/shutdown.h"

namespace wdl::os {

std::vector<std::string> shutdownArgs(const std::string& kind) {
  return {kind == "reboot" ? "/r" : "/s", "/c", "Shutdown by Wendrel10", "/t", "120"};
}

}  // namespace wdl::os
