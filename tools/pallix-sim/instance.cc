// GET /api/session/instance: the instance resource that the token's credentials belong to.
#include "routes.h"

namespace wdl::sim {

namespace {

Response instance(Call& call) {
  return jsonResponse(200, expandHosts(call.st.instance, call.st.hosts));
}

}  // namespace

void addInstanceRoutes(Routes& routes) {
  routes.push_back({"GET", "/api/session/instance", false, Access::kToken, instance});
}

}  // namespace wdl::sim
