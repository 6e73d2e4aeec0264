/*
 * Takes each request through one sequence under a single mutex: record it, apply a matching fault,
 * pick a route, check the token where the route asks for one, run the handler and store the
 * resulting status in the record. Control paths skip the recording, the faults and the log line,
 * so steering the simulator does not disturb what it measures. The router callbacks take the same
 * mutex and add connections' peers, frames, pings and closings to the same state. Log lines are
 * written after the mutex is released. The hosts must be set before a token is requested, because
 * the token answer derives its URLs from them.
 */
#include "sim.h"

#include <exception>

#include "base/log.h"

namespace wdl::sim {

namespace {

// The order matters only between routes with equally long matching paths, where findRoute keeps
// the first.
Routes allRoutes() {
  Routes r;
  addOauthRoutes(r);
  addInstanceRoutes(r);
  addAuditRoutes(r);
  addBooterRoutes(r);
  addTagRoutes(r);
  addMetrovaRoutes(r);
  addMetadataRoutes(r);
  addRouterRoutes(r);
  addDownloadRoutes(r);
  addRouterRequestRoutes(r);
  addControlRoutes(r);
  addLocalRunRoutes(r);
  addKeepAliveRoutes(r);
  addFleetRoutes(r);
  return r;
}

// The slash keeps a path such as "/_simulate" out, which is recorded and open to faults like any
// other.
bool isControlPath(std::string_view path) { return path == "/_sim" || path.starts_with("/_sim/"); }

// The Metrova host is a service of its own: the platform's endpoints are not there, and the
// time-series endpoints are nowhere else.
bool servedOn(Access a, const Request& req) {
  const std::string_view scheme = req.scheme;
  // Decided before the scheme is looked at, so the switch below concerns the other listeners only.
  if (req.metrovaHost) return a == Access::kMetrova || a == Access::kControl;
  switch (a) {
    case Access::kMetrova:
      return false;
    case Access::kPublic:
    case Access::kToken:
      return scheme == "https";
    case Access::kMetadata:
      return scheme == "http";
    case Access::kRouter:
    case Access::kControl:
      return true;
  }
  return false;
}

// All conditions must hold; an empty method or body text matches everything. A remaining count of
// 0 means used up, while a negative one never runs out, as handleLocked decrements only positive
// counts.
bool faultMatches(const Fault& f, const Request& req) {
  if (f.remaining == 0) return false;
  if (!f.method.empty() && f.method != req.method) return false;
  if (!f.bodyContains.empty() && req.body.find(f.bodyContains) == std::string::npos) return false;
  return f.prefix ? req.path.starts_with(f.path) : req.path == f.path;
}

}  // namespace

// Turns "client_id=a&client_secret=s3&x=1" into "client_id=a&client_secret=<hidden>&x=1". The
// search goes on behind each hit, so a repeated field is hidden too.
std::string hideClientSecret(std::string body) {
  constexpr std::string_view kField = "client_secret=";
  for (size_t at = body.find(kField); at != std::string::npos; at = body.find(kField, at + 1)) {
    // Only a whole field name counts, at the start or after '&'; "old_client_secret=" is left as
    // it is.
    if (at != 0 && body[at - 1] != '&') continue;
    size_t start = at + kField.size();
    size_t end = body.find('&', start);
    body.replace(start, (end == std::string::npos ? body.size() : end) - start, "<hidden>");
  }
  return body;
}

Sim::Sim(Scenario scenario, Clock& clock, bool quiet)
    : clock_(clock), quiet_(quiet), routes_(allRoutes()), st_(std::move(scenario)) {
  st_.reset();
}

void Sim::setHosts(Hosts hosts) {
  std::lock_guard<std::mutex> lock(mu_);
  st_.hosts = std::move(hosts);
}

void Sim::log(const std::string& line) {
  if (!quiet_) stdLog().print("pallix-sim: " + line);
}

Outcome Sim::handle(const Request& req) {
  std::string note;
  Outcome out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    out = handleLocked(req, note);
  }
  if (!isControlPath(req.path)) {
    std::string result = out.drop ? "dropped" : std::to_string(out.response.status);
    log(req.scheme + " " + req.method + " " + req.path + " -> " + result + note);
  }
  return out;
}

// The caller must hold mu_. Each return after the recording goes through finish, which writes the
// final status into the record; a path that skipped it would leave the record without its outcome.
Outcome Sim::handleLocked(const Request& req, std::string& note) {
  const bool control = isControlPath(req.path);
  // SIZE_MAX marks a control call, which has no record.
  const size_t recIndex = control ? SIZE_MAX : record(req);
  auto finish = [&](Outcome o) {
    if (recIndex != SIZE_MAX) st_.requests[recIndex].status = o.drop ? -1 : int(o.response.status);
    return o;
  };

  Outcome out;
  if (!control) {
    // The first fault that matches and fires decides. One that misses its random draw lets the
    // later ones have their turn.
    for (Fault& f : st_.faults) {
      if (!faultMatches(f, req)) continue;
      bool randomHit = f.fraction < 1.0;
      // With a fraction of 0.25, a draw below 0.25 fires. A miss changes neither hits nor
      // remaining. A fraction of 1 or more fires without drawing, so it does not advance the
      // random sequence.
      if (randomHit && std::uniform_real_distribution<double>(0, 1)(st_.rng) >= f.fraction) {
        continue;
      }
      ++f.hits;
      if (f.remaining > 0) --f.remaining;
      out.delay = f.delay;
      note = " (fault #" + std::to_string(f.id) + ")";
      st_.requests[recIndex].fault = "fault #" + std::to_string(f.id);
      bool drop = f.drop;
      // A random fault that names neither a status nor a drop picks one of two failures with equal
      // chance: a 503 or a dropped connection.
      if (randomHit && !f.status && !f.drop) {
        drop = std::uniform_int_distribution<int>(0, 1)(st_.rng) == 1;
        if (!drop)
          out.response = textResponse(503, "pallix-sim: injected failure");
        else
          out.drop = true;
        return finish(out);
      }
      // Tested before the status, so a fault that sets both drops the connection.
      if (drop) {
        out.drop = true;
        return finish(out);
      }
      if (f.status) {
        out.response = Response{*f.status, f.reason, f.contentType, f.body, f.headers, {}};
        return finish(out);
      }
      // The delay is already in out, so whatever follows carries it, be it a refusal or the
      // handler's answer.
      break;  // a pure delay: the endpoint answers after it
    }
  }

  std::string allowed;
  const Route* route = findRoute(req, allowed);
  if (!route) {
    // A non-empty list means the path exists here under other methods, hence 405 and not 404.
    if (!allowed.empty()) {
      Response r = textResponse(405, "pallix-sim: " + req.method + " not allowed on " + req.path +
                                         "; allowed: " + allowed);
      r.headers.emplace_back("Allow", allowed);
      out.response = std::move(r);
    } else {
      out.response =
          textResponse(404, "pallix-sim: no endpoint for " + req.method + " " + req.path);
    }
    return finish(out);
  }

  Call call{st_, req, clock_};
  // Router routes are left out because their handler calls checkBearer itself and wants
  // X-API-VERSION 2.0, which checkToken would refuse.
  if (route->access == Access::kToken || route->access == Access::kMetrova) {
    if (auto refusal = checkToken(req, call.token, call.client)) {
      out.response = std::move(*refusal);
      return finish(out);
    }
  }
  // An exception becomes a 500 so that the request still gets a recorded status. What the handler
  // changed in the state before throwing stays changed.
  try {
    out.response = route->handler(call);
  } catch (const std::exception& e) {
    out.response = textResponse(500, std::string("pallix-sim internal error: ") + e.what());
  }
  out.routerConnection = call.acceptRouterConnection;
  return finish(out);
}

size_t Sim::record(const Request& req) {
  if (st_.requests.size() >= kRecordedRequestLimit) {
    // Drops the oldest tenth at once, so the costly erase at the front is not repeated for each
    // request; a limit of 1000 would go down to 900. It must happen before the new index is taken,
    // as it shifts the others.
    size_t n = kRecordedRequestLimit / 10;
    st_.requests.erase(st_.requests.begin(), st_.requests.begin() + n);
    st_.droppedRequestRecords += n;
  }
  RecordedRequest r;
  r.seq = st_.nextRequestSeq++;
  r.time = clock_.wallNow();
  r.scheme = req.scheme;
  r.method = req.method;
  r.path = req.path;
  r.query = req.query;
  for (const auto& [name, value] : req.headers) {
    r.headers.emplace_back(name, iequals(name, "Authorization") ? "<hidden>" : value);
  }
  r.bodyBytes = req.body.size();
  // The body is cut first and hidden afterwards. A secret cut short is still covered, because the
  // replacement then runs to the end of the text.
  r.body = req.body.substr(0, kRecordedBodyLimit);
  if (req.path == "/api/oauth2") r.body = hideClientSecret(std::move(r.body));
  // Described on arrival, so the record shows the token's state before the handler could change
  // it.
  r.token = describeToken(req);
  r.peer = req.peer;
  ++st_.fleet.requests[endpointKey(req.method, req.path)];
  st_.requests.push_back(std::move(r));
  return st_.requests.size() - 1;
}

// Names a token by its number, such as "#3 expired", so that the value itself stays out of the
// records.
std::string Sim::describeToken(const Request& req) const {
  std::string value = bearerToken(req);
  if (value.empty()) return "none";
  for (const IssuedToken& t : st_.tokens) {
    if (t.value != value) continue;
    std::string d = "#" + std::to_string(t.seq);
    if (t.revoked) return d + " revoked";
    if (t.expires <= clock_.wallNow()) return d + " expired";
    return d;
  }
  return "unknown";
}

// Exact paths are tried first, then prefixes. Among matches the longest path wins: "/a/b/" beats
// "/a/" for "/a/b/c". Methods that fail on a matching path are gathered in allowed.
const Route* Sim::findRoute(const Request& req, std::string& allowed) const {
  const Route* best = nullptr;
  auto consider = [&](bool exact) {
    for (const Route& r : routes_) {
      if (!servedOn(r.access, req) || r.prefix == exact) continue;
      bool pathOk = exact ? req.path == r.path : req.path.starts_with(r.path);
      if (!pathOk) continue;
      if (r.method != "*" && r.method != req.method) {
        if (allowed.find(r.method) == std::string::npos) {
          allowed += (allowed.empty() ? "" : ", ") + r.method;
        }
        continue;
      }
      if (!best || best->path.size() < r.path.size()) best = &r;
    }
  };
  consider(true);
  // An exact path asked with the wrong method ends the search. Otherwise a catch-all prefix such
  // as "/" could answer where a 405 is due.
  if (!best && allowed.empty()) consider(false);
  return best;
}

std::optional<Response> Sim::checkToken(const Request& req, const IssuedToken*& token,
                                        const ClientCredentials*& client) {
  // Comes first, so a bad token or account is reported even when the version header is wrong as
  // well.
  if (auto refusal = checkBearer(st_, req, clock_, token, client)) return refusal;
  std::string version = req.header("X-API-VERSION");
  if (version != "1.5") {
    return textResponse(400, "pallix-sim: X-API-VERSION must be 1.5, got \"" + version + "\"");
  }
  return std::nullopt;
}

// An unknown id is ignored. The weak pointer lets the session end without waiting for this record.
void Sim::routerOpened(uint64_t id, std::weak_ptr<RouterPeer> peer) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = st_.routerConns.find(id);
  if (it != st_.routerConns.end()) it->second.peer = std::move(peer);
}

// The frame is classified before the lock is taken, since parsing needs no shared state and a
// large frame would hold up other calls. An ack must have that single key, with a string value;
// text that is not a JSON object stays "other".
void Sim::routerReceived(uint64_t id, std::string text, bool isText) {
  std::string kind = "other";
  if (!isText) {
    kind = "binary";
  } else if (auto j = parseJson(text); j.ok() && j->is_object()) {
    if (j->size() == 1 && j->contains("ack") && (*j)["ack"].is_string()) {
      kind = "ack";
    } else if (j->contains("event") && j->contains("routing_keys")) {
      kind = "reply";
    } else if (isStatsEvent(*j)) {
      kind = "stats";
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (st_.routerFrames.size() >= kRecordedRequestLimit) {
      st_.routerFrames.erase(st_.routerFrames.begin(),
                             st_.routerFrames.begin() + kRecordedRequestLimit / 10);
    }
    st_.routerFrames.push_back({st_.nextRouterFrame++, id, clock_.wallNow(), kind, text});
    ++st_.fleet.routerFrames[kind];
  }
  log("router #" + std::to_string(id) + " received " + kind + " (" + std::to_string(text.size()) +
      " bytes)");
}

void Sim::routerPing(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = st_.routerConns.find(id);
  if (it != st_.routerConns.end()) ++it->second.pings;
  // Counted even when the connection is unknown, so the total can exceed the sum over the
  // connections.
  ++st_.fleet.routerPings;
}

void Sim::routerClosed(uint64_t id, std::string reason) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = st_.routerConns.find(id);
    // The first close wins: a later call neither overwrites its time and reason nor logs again.
    if (it == st_.routerConns.end() || it->second.closedAt) return;
    it->second.closedAt = clock_.wallNow();
    it->second.closeReason = reason;
  }
  log("router #" + std::to_string(id) + " closed: " + reason);
}

}  // namespace wdl::sim
