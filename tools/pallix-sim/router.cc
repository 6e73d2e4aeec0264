// GET /router/connect: the router handshake. It checks what the agent must send (its bearer
// token, X-API-VERSION 2.0, Origin Trellum, its user agent, the account) and refuses with a status
// and a text that says what was wrong; the accepted connection is served by router_connection.h.
// A refusal on demand is a fault on this path (control API).
#include "routes.h"

namespace wdl::sim {

namespace {

Response connect(Call& call) {
  const Request& req = call.req;
  if (!req.websocketUpgrade) {
    return textResponse(400, "pallix-sim: /router/connect expects a WebSocket upgrade");
  }
  if (auto down = routerOutage(call.st, call.clock.wallNow())) return *down;
  const IssuedToken* token = nullptr;
  const ClientCredentials* client = nullptr;
  if (auto refusal = checkBearer(call.st, req, call.clock, token, client)) return *refusal;
  if (std::string v = req.header("X-API-VERSION"); v != "2.0") {
    return textResponse(400, "pallix-sim: the router needs X-API-VERSION 2.0, got \"" + v + "\"");
  }
  if (std::string origin = req.header("Origin"); origin != "Trellum") {
    return textResponse(403, "pallix-sim: the router needs Origin Trellum, got \"" + origin + "\"");
  }
  if (std::string agent = req.header("User-Agent"); !agent.starts_with("Wendrelmo/")) {
    return textResponse(
        400, "pallix-sim: the router needs User-Agent Wendrelmo/VERSION, got \"" + agent + "\"");
  }

  RouterConnection& c = call.st.routerConns[call.st.nextRouterConn];
  c.id = call.st.nextRouterConn++;
  c.scheme = req.scheme;
  c.openedAt = call.clock.wallNow();
  for (const auto& [name, value] : req.headers) {
    c.handshake.emplace_back(name, iequals(name, "Authorization") ? "<hidden>" : value);
  }
  call.acceptRouterConnection = c.id;
  countRouterConnect(call.st, c.openedAt);
  return emptyResponse(101);
}

}  // namespace

void addRouterRoutes(Routes& routes) {
  routes.push_back({"GET", "/router/connect", false, Access::kRouter, connect});
}

}  // namespace wdl::sim
