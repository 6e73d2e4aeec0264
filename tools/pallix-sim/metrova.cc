// The time-series push endpoints: PUTVAL text is accepted and kept in the request records.
#include "routes.h"

namespace wdl::sim {

namespace {

Response push(Call& call) {
  const std::string& p = call.req.path;  // "/push/acct/<account>/collectdv5" or "...v4"
  if (!(p.ends_with("/collectdv5") || p.ends_with("/collectdv4"))) {
    return textResponse(404, "pallix-sim: expected /push/acct/ACCOUNT/collectdv5 or collectdv4");
  }
  return emptyResponse(204);
}

}  // namespace

void addMetrovaRoutes(Routes& routes) {
  routes.push_back({"POST", "/push/acct/", true, Access::kToken, push});
}

}  // namespace wdl::sim
