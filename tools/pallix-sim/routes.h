// The endpoint table. Each endpoint family lives in its own file and adds its routes here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "exchange.h"
#include "state.h"

namespace wdl::sim {

enum class Access {
  kPublic,    // HTTPS, no token (the token endpoint itself)
  kToken,     // HTTPS, a valid bearer token and the platform's standard headers
  kRouter,    // the router handshake, HTTPS or plain HTTP; checks its own headers
  kControl,   // /_sim/, HTTPS or plain HTTP
  kMetadata,  // plain HTTP only, like the cloud's link-local metadata service
  kMetrova,   // the Metrova host only, with a valid bearer token like kToken
};

// One call of a handler. The simulator's mutex is held for the whole call.
struct Call {
  State& st;
  const Request& req;
  Clock& clock;
  const IssuedToken* token = nullptr;         // kToken: the token presented
  const ClientCredentials* client = nullptr;  // kToken: the client it was issued to
  uint64_t acceptRouterConnection = 0;        // set by the router handshake to accept it
};

using Handler = std::function<Response(Call&)>;

struct Route {
  std::string method;
  std::string path;
  bool prefix = false;  // matches every path that begins with `path`
  Access access = Access::kToken;
  Handler handler;
};

using Routes = std::vector<Route>;

// Checks the bearer token (issued, not expired, not revoked) and X-Account, when sent, against
// the scenario's account; the refusal otherwise. On success `token` and `client` are set.
std::optional<Response> checkBearer(State& st, const Request& req, Clock& clock,
                                    const IssuedToken*& token, const ClientCredentials*& client);

// The bearer token of an Authorization header; empty when there is none.
std::string bearerToken(const Request& req);

void addOauthRoutes(Routes& routes);
void addInstanceRoutes(Routes& routes);
void addAuditRoutes(Routes& routes);
void addBooterRoutes(Routes& routes);
void addTagRoutes(Routes& routes);
void addMetrovaRoutes(Routes& routes);
void addMetadataRoutes(Routes& routes);
void addRouterRoutes(Routes& routes);
void addDownloadRoutes(Routes& routes);
void addControlRoutes(Routes& routes);
void addLocalRunRoutes(Routes& routes);
void addKeepAliveRoutes(Routes& routes);
void addRouterRequestRoutes(Routes& routes);
void addFleetRoutes(Routes& routes);

// The request counters' key: method, blank, path with every segment of digits as N.
std::string endpointKey(const std::string& method, const std::string& path);
// During a router outage: the 503 refusal of a handshake, counted.
std::optional<Response> routerOutage(State& st, TimePoint now);
// Counts an accepted router handshake.
void countRouterConnect(State& st, TimePoint now);

// The open router connection named by ?conn=N, else the newest open one; null when none is.
std::shared_ptr<RouterPeer> targetPeer(Call& call, uint64_t& id);
// A statistics event of the agent: {"event": {"type": "Stats", ...}} without routing keys.
bool isStatsEvent(const Json& frame);

}  // namespace wdl::sim
