// "/wdl/env": the operator's extra variables of every script, kept in the agent's state.
#pragma once

#include "localapi/agent_settings.h"
#include "localapi/router.h"

namespace wdl::localapi {

// GET "/wdl/env", and GET, PUT and DELETE "/wdl/env/:name". `settings` must outlive the router.
void addEnvRoutes(Router& router, AgentSettings& settings);

}  // namespace wdl::localapi
