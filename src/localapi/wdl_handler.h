// The local control API's route table, in the order its routes are tried. Each subsystem adds its
// own rows through a registration hook that start-up sets; a hook left unset leaves its paths to
// the not-found answers, like any unknown path.
//
// To add a subsystem's routes: write `void addXRoutes(Router&, <what the handlers need>)` beside
// its handlers (e.g. localapi/metrova_routes.h), and in start-up set the matching hook:
//   wdl.addMetrovaRoutes = [&](localapi::Router& r) { localapi::addMetrovaRoutes(r, ...); };
#pragma once

#include <functional>
#include <memory>

#include "localapi/agent_settings.h"
#include "localapi/proc.h"
#include "localapi/router.h"

namespace wdl::localapi {

using RouteRegistration = std::function<void(Router& router)>;

struct WdlDeps {
  ProcDeps proc;                             // "/wdl/proc"
  AgentSettings* settings = nullptr;         // "/wdl/env"; must outlive the router
  RouteRegistration addUpgradeRoutes;        // POST "/wdl/upgrade"
  RouteRegistration addDebugCookbookRoutes;  // "/wdl/debug/cookbook"
  RouteRegistration addMetrovaRoutes;  // "/wdl/metrova/hostname", control, collectdv5/v4, exec
  RouteRegistration addDockerRoutes;   // "/wdl/docker/control"
  RouteRegistration addRunRoutes;      // POST "/wdl/run/(recipe|scrivlet)"
};

// Built once by start-up, before the local listener starts; never changed afterwards.
std::unique_ptr<Router> createWdlHTTPHandler(const WdlDeps& deps);

}  // namespace wdl::localapi
