#include "monitoring/plugin.h"

namespace wdl::monitoring {

// Plugin processes come with the platform layer's process launcher; until then a start fails
// and is reported like any other failed start.
PluginLauncher defaultPluginLauncher() {
  return [](const std::vector<std::string>&, const std::vector<std::string>&,
            std::shared_ptr<Writer>) -> Result<std::unique_ptr<PluginProcess>> {
    return Error::New("no process launcher in this build");
  };
}

}  // namespace wdl::monitoring
