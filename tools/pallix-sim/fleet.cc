// Controls for measuring a whole fleet of agents against one simulator: counters that never
// drop (the records keep only the newest), every router connection dropped at once, and a router
// outage during which every handshake is refused with 503.
#include <algorithm>
#include <cctype>
#include <string_view>

#include "routes.h"

namespace wdl::sim {

namespace {

// Drops the fraction, so 12.9 s gives 12. Accepted and refused handshakes both use this as their
// key, which puts the two counts of one second in the same entry.
int64_t unixSecond(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// GET /_sim/counts
Response counts(Call& call) {
  const FleetCounters& f = call.st.fleet;
  uint64_t open = 0;
  // Adds 1 for a record that has no closing time and whose session object still exists; a record
  // can outlive its session, so both are checked.
  for (const auto& [id, c] : call.st.routerConns) open += !c.closedAt && !c.peer.expired();
  Json connects = Json::array();
  for (const auto& [second, n] : f.connects) connects.push_back({second, n.accepted, n.refused});
  Json issues = Json::array();
  for (TimePoint t : f.tokenIssues) issues.push_back(unixSeconds(t));
  // An outage that has run out leaves its end time in the state, so the time is compared here and
  // a past one is reported as null.
  Json refusing = call.st.routerRefusedUntil && *call.st.routerRefusedUntil > call.clock.wallNow()
                      ? Json(unixSeconds(*call.st.routerRefusedUntil))
                      : Json();
  return jsonResponse(200, {{"requests", f.requests},
                            {"router_frames", f.routerFrames},
                            {"router_pings", f.routerPings},
                            {"router_open", open},
                            {"router_refused_until", refusing},
                            {"connects", connects},
                            {"token_issues", issues}});
}

// POST /_sim/router/drop_all
Response dropAll(Call& call) {
  uint64_t dropped = 0;
  for (auto& [id, c] : call.st.routerConns) {
    if (c.closedAt) continue;
    // The record does not own its session; lock() keeps it alive during drop(), and a session
    // already gone is not counted.
    if (auto peer = c.peer.lock()) {
      peer->drop();
      ++dropped;
    }
  }
  return jsonResponse(200, {{"dropped", dropped}});
}

// POST /_sim/router/refuse {"seconds": S}
Response refuse(Call& call) {
  // An empty body becomes {} and is then refused for lacking "seconds". The checks below run in
  // order, each making the next one valid: parsed, object, key present, number, sign.
  auto body = parseJson(call.req.body.empty() ? std::string_view("{}") : call.req.body);
  if (!body.ok() || !body->is_object() || !body->contains("seconds") ||
      !(*body)["seconds"].is_number() || (*body)["seconds"].get<double>() < 0) {
    return textResponse(400, "pallix-sim: the body must be {\"seconds\": a number of at least 0}");
  }
  // Fractions count: 0.5 becomes 500,000,000 ns. A new call replaces the earlier end time, and 0
  // ends an outage at once, since routerOutage lets a handshake through from the end time on.
  auto seconds = std::chrono::duration<double>((*body)["seconds"].get<double>());
  TimePoint until =
      call.clock.wallNow() + std::chrono::duration_cast<std::chrono::nanoseconds>(seconds);
  call.st.routerRefusedUntil = until;
  return jsonResponse(200, {{"until", unixSeconds(until)}});
}

}  // namespace

// Folds paths that differ only in numeric ids into one key: GET with /runs/42/log gives "GET
// /runs/N/log", while /runs/42a stays as it is.
std::string endpointKey(const std::string& method, const std::string& path) {
  std::string key = method + " ";
  size_t at = 0;
  while (at < path.size()) {
    // The search starts after the current '/', so each pass moves forward by at least one
    // character and the loop ends.
    size_t end = path.find('/', at + 1);
    if (end == std::string::npos) end = path.size();
    std::string_view segment(path.data() + at, end - at);  // with its leading '/'
    // The size test keeps a lone "/" (a trailing or doubled slash) from passing as a number,
    // because all_of is true on an empty range.
    bool number = segment.size() > 1 && std::all_of(segment.begin() + 1, segment.end(), [](char c) {
                    return std::isdigit(static_cast<unsigned char>(c));
                  });
    key += number ? std::string_view("/N") : segment;
    at = end;
  }
  return key;
}

std::optional<Response> routerOutage(State& st, TimePoint now) {
  if (!st.routerRefusedUntil || now >= *st.routerRefusedUntil) return std::nullopt;
  ++st.fleet.connects[unixSecond(now)].refused;
  return textResponse(503, "pallix-sim: the router is down (outage set through the control API)");
}

void countRouterConnect(State& st, TimePoint now) { ++st.fleet.connects[unixSecond(now)].accepted; }

void addFleetRoutes(Routes& routes) {
  routes.push_back({"GET", "/_sim/counts", false, Access::kControl, counts});
  routes.push_back({"POST", "/_sim/router/drop_all", false, Access::kControl, dropAll});
  routes.push_back({"POST", "/_sim/router/refuse", false, Access::kControl, refuse});
}

}  // namespace wdl::sim
