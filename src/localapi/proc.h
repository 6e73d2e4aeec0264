// The process variables "/wdl/proc": version, identity, log level, shutdown kind and the path of
// the agent's executable, read afresh for every request; the log level can be switched.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "localapi/agent_settings.h"
#include "localapi/router.h"
#include "os/os.h"

namespace wdl::localapi {

struct ProcDeps {
  std::string versionText;  // the full version text
  std::string version;      // its dotted version number
  std::string agentId;
  AgentSettings* settings = nullptr;
  os::Os* os = nullptr;  // the executable's path
  // Switches the API client's debug output and, when it exists, Docker tracking's.
  std::function<void(bool debug)> setDebug;
};

// The variables by name. Logs "Error finding path to executable, upgrade may not work" and
// leaves "bin_path" out when the executable's path is unknown.
std::map<std::string, std::string> procVars(const ProcDeps& deps);

// GET "/wdl/proc", GET "/wdl/proc/:name" and PUT "/wdl/proc/:name". The pointers of `deps` must
// outlive the router.
void addProcRoutes(Router& router, ProcDeps deps);

}  // namespace wdl::localapi
