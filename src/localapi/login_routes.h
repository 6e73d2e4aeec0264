// "/wdl/login/control": the managed-login choice kept in the agent's state.
#pragma once

#include "localapi/agent_settings.h"
#include "localapi/router.h"

namespace wdl::localapi {

// GET and PUT "/wdl/login/control". `settings` must outlive the router.
void addLoginRoutes(Router& router, AgentSettings& settings);

}  // namespace wdl::localapi
