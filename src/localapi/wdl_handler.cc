/*
 * Builds the local API's router by running the registrations one after another; their order is the
 * order in which routes are tried. deps.settings is dereferenced without a test, so it must be
 * set.
 */
#include "localapi/wdl_handler.h"

#include "localapi/env_routes.h"
#include "localapi/login_routes.h"

namespace wdl::localapi {

std::unique_ptr<Router> createWdlHTTPHandler(const WdlDeps& deps) {
  auto router = std::make_unique<Router>();
  auto add = [&](const RouteRegistration& registration) {
    // Calling an empty std::function throws, so an unset hook is skipped.
    if (registration) registration(*router);
  };
  add(deps.addUpgradeRoutes);
  add(deps.addDebugCookbookRoutes);
  addProcRoutes(*router, deps.proc);
  addEnvRoutes(*router, *deps.settings);
  add(deps.addMetrovaRoutes);
  add(deps.addDockerRoutes);
  addLoginRoutes(*router, *deps.settings);
  add(deps.addRunRoutes);
  return router;
}

}  // namespace wdl::localapi
