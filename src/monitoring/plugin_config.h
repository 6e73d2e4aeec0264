// A configured custom plugin as the agent's state file and the plugin endpoints keep it.
#pragma once

#include <string>
#include <vector>

namespace wdl::monitoring {

struct MetrovaPlugin {
  std::string Executable;              // "executable"
  std::vector<std::string> Arguments;  // "arguments", left out when empty

  bool operator==(const MetrovaPlugin&) const = default;
};

}  // namespace wdl::monitoring
