#include "localapi/login_routes.h"

#include <thread>

#include "base/printf_format.h"
#include "localapi/form_values.h"
#include "login/login_policy.h"

namespace wdl::localapi {

namespace {

void handleGetManagedLoginControl(AgentSettings& settings, net::ResponseWriter& w) {
  reply(w, 200, printf_format::sprintf("{\"enable_login\":\"%s\"}", settings.enableLogin()));
}

void handlePutManagedLoginControl(AgentSettings& settings, net::ResponseWriter& w,
                                  net::ServerRequest& r) {
  auto query = parseQuery(r.rawQuery);
  auto it = query.find("enable_login");
  // A missing parameter becomes "" and is refused like an unknown word. Of repeated parameters the
  // first counts: "enable_login=off&enable_login=on" means "off".
  std::string value = it == query.end() || it->second.empty() ? "" : it->second[0];
  if (value != "on" && value != "off" && value != "compat")
    return reply(w, 400, "Unknown state provided");
  // Comes before the start below, so the new choice is already in the state when the policy
  // starts.
  settings.setEnableLogin(value);
  if (value != "off") login::startLoginPolicy();
  reply(w, 200);
}

}  // namespace

void addLoginRoutes(Router& router, AgentSettings& settings) {
  AgentSettings* s = &settings;
  router.add("/wdl/login/control", {"GET"},
             [s](const RouteParams&, net::ResponseWriter& w, net::ServerRequest&) {
               handleGetManagedLoginControl(*s, w);
             });
  router.add("/wdl/login/control", {"PUT"},
             [s](const RouteParams&, net::ResponseWriter& w, net::ServerRequest& r) {
               handlePutManagedLoginControl(*s, w, r);
             });
}

}  // namespace wdl::localapi
