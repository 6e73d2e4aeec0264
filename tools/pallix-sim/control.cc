// The control API under /_sim/ (JSON): read what the agent sent, inject faults, change the
// platform's answers and drive the router. README.md documents every endpoint.
#include <algorithm>
#include <charconv>

#include "base/escape.h"
#include "form.h"
#include "routes.h"

namespace wdl::sim {

namespace {

// Refusals go out as plain text, while the successful answers built with jsonResponse are JSON, so
// a client should look at the status before it parses the body.
Response badRequest(const std::string& what) { return textResponse(400, "pallix-sim: " + what); }

// Gives a list of [name, value] pairs instead of an object: a header that occurs twice stays
// visible twice, and the order is kept.
Json headersJson(const Headers& headers) {
  Json list = Json::array();
  for (const auto& [name, value] : headers) list.push_back({name, value});
  return list;
}

// The decoded query parameter `name` of the control request, or empty.
std::string queryParam(const Request& req, std::string_view name) {
  for (const FormField& f : parseForm(req.query)) {
    // A field that lacks a name or a value is passed over, so "?since&since=5" yields "5". The
    // first complete match wins.
    if (f.name && *f.name == name && f.value) return *f.value;
  }
  // An absent parameter and one given as "name=" look the same to the callers.
  return "";
}

// The number after which a listing starts. from_chars leaves n alone when it finds no digits or
// the number overflows, so a missing or unreadable value means 0. It stops at the first other
// character: "12abc" counts as 12.
uint64_t sinceParam(const Request& req) {
  std::string s = queryParam(req, "since");
  uint64_t n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

// The control request's JSON object body.
Result<Json> jsonBody(const Request& req) {
  // An empty body counts as {}, so a POST whose settings are optional, such as the router's close,
  // can be sent without one.
  auto j = parseJson(req.body.empty() ? std::string_view("{}") : std::string_view(req.body));
  if (!j.ok()) return Error::New("the body is not JSON: " + j.error().message());
  // The callers look up keys by name without testing the type again, which holds only for an
  // object; a list or a bare number has to stop here.
  if (!j->is_object()) return Error::New("the body must be a JSON object");
  return j;
}

Response ok() { return jsonResponse(200, {{"ok", true}}); }

// --- requests ---

Response requests(Call& call) {
  // Without the parameter the prefix is empty, and every path starts with an empty prefix.
  std::string prefix = queryParam(call.req, "prefix");
  uint64_t since = sinceParam(call.req);
  Json list = Json::array();
  for (const RecordedRequest& r : call.st.requests) {
    // The bound is exclusive, so a client polls by passing the highest seq it has seen: since=7
    // lists 8 and up. A record numbered 0 would not be listed even without the parameter.
    if (r.seq <= since || !r.path.starts_with(prefix)) continue;
    list.push_back({{"seq", r.seq},
                    {"time", unixSeconds(r.time)},
                    {"scheme", r.scheme},
                    {"method", r.method},
                    {"path", r.path},
                    {"query", r.query},
                    {"headers", headersJson(r.headers)},
                    {"body", r.body},
                    {"body_bytes", r.bodyBytes},
                    {"token", r.token},
                    {"status", r.status},
                    {"fault", r.fault},
                    {"peer", r.peer}});
  }
  return jsonResponse(200, {{"requests", list}, {"dropped", call.st.droppedRequestRecords}});
}

// Cleared records are added to the dropped count, so a later listing still tells how many are
// gone: with 5 dropped and 12 held, it reports 17 afterwards. The size has to be read before the
// list is emptied.
Response clearRequests(Call& call) {
  call.st.droppedRequestRecords += call.st.requests.size();
  call.st.requests.clear();
  return ok();
}

// --- faults ---

Json faultJson(const Fault& f) {
  // As an object this shows one value per header name; if the fault held a name twice, the last
  // value would be shown.
  Json headers = Json::object();
  for (const auto& [n, v] : f.headers) headers[n] = v;
  // The inverse of parseFault, with the id and the hit count added. The field remaining goes out
  // as "times", the key that sets it, and a fault without a status shows null there.
  return {{"id", f.id},
          {"method", f.method},
          {"path", f.path},
          {"prefix", f.prefix},
          {"body_contains", f.bodyContains},
          {"status", f.status ? Json(*f.status) : Json()},
          {"reason", f.reason},
          {"body", f.body},
          {"content_type", f.contentType},
          {"headers", headers},
          {"delay_ms", f.delay.count()},
          {"drop", f.drop},
          {"fraction", f.fraction},
          {"times", f.remaining},
          {"hits", f.hits}};
}

// Builds a fault from the request's object. Keys that are absent keep the defaults of Fault, and
// the first wrong value ends the parse with an error, so the caller gets either a checked fault or
// none. The id is left to addFault.
Result<Fault> parseFault(const Json& j) {
  Fault f;
  // Copies an optional string. An absent key is no error and leaves the target as it was; the
  // empty Error tests as false in the loop below.
  auto str = [&](const char* key, std::string& out) -> Error {
    if (!j.contains(key)) return Error();
    if (!j[key].is_string()) return Error::New(std::string("\"") + key + "\" must be a string");
    out = j[key].get<std::string>();
    return Error();
  };
  // The first entry is spelled out as std::pair so that the type of the whole list can be deduced
  // from it; the plain braces after it could not supply one.
  for (auto [key, out] : {std::pair{"path", &f.path},
                          {"method", &f.method},
                          {"body_contains", &f.bodyContains},
                          {"reason", &f.reason},
                          {"body", &f.body},
                          {"content_type", &f.contentType}}) {
    if (Error e = str(key, *out)) return e;
  }
  // The test is on the resulting path and not on the key, so an empty path is refused just like a
  // relative one.
  if (!f.path.starts_with("/")) return Error::New("\"path\" must begin with /");
  if (j.contains("prefix")) {
    if (!j["prefix"].is_boolean()) return Error::New("\"prefix\" must be true or false");
    f.prefix = j["prefix"].get<bool>();
  }
  if (j.contains("status")) {
    // The type is tested first because get on a string would throw. Codes below 200 are interim
    // answers in HTTP and cannot complete a request.
    if (!j["status"].is_number_unsigned() || j["status"].get<unsigned>() < 200 ||
        j["status"].get<unsigned>() > 999) {
      return Error::New("\"status\" must be an HTTP status code from 200 to 999");
    }
    f.status = j["status"].get<unsigned>();
    // The default type applies just where a body was given without one; a type set by the request
    // is kept, and an answer without a body gets none added.
    if (f.contentType.empty() && !f.body.empty()) f.contentType = "text/plain; charset=utf-8";
  }
  if (j.contains("headers")) {
    if (!j["headers"].is_object()) return Error::New("\"headers\" must map names to values");
    for (const auto& [n, v] : j["headers"].items()) {
      if (!v.is_string()) return Error::New("header values must be strings");
      f.headers.emplace_back(n, v.get<std::string>());
    }
  }
  if (j.contains("delay_ms")) {
    // 3600000 ms is one hour. A negative or fractional number already fails the unsigned test.
    if (!j["delay_ms"].is_number_unsigned() || j["delay_ms"].get<uint64_t>() > 3600000) {
      return Error::New("\"delay_ms\" must be milliseconds, at most one hour");
    }
    f.delay = std::chrono::milliseconds(j["delay_ms"].get<uint64_t>());
  }
  if (j.contains("drop")) {
    if (!j["drop"].is_boolean()) return Error::New("\"drop\" must be true or false");
    f.drop = j["drop"].get<bool>();
  }
  if (j.contains("fraction")) {
    // Whole numbers pass the type test as well, so 1 is accepted like 1.0. Zero is refused; the
    // range is above 0 up to and including 1.
    if (!j["fraction"].is_number() || j["fraction"].get<double>() <= 0 ||
        j["fraction"].get<double>() > 1) {
      return Error::New("\"fraction\" must be above 0 and at most 1");
    }
    f.fraction = j["fraction"].get<double>();
  }
  if (j.contains("times")) {
    if (!j["times"].is_number_integer() || j["times"].get<int64_t>() < 1) {
      return Error::New("\"times\" must be a positive count");
    }
    f.remaining = j["times"].get<int64_t>();
  }
  // Refuses a fault that would change nothing. It has to come after the keys are read, since one
  // effect is enough: {"path": "/x", "delay_ms": 250} passes, while a path with just a "reason" or
  // "body" does not. "fraction": 1 does not count as an effect either.
  if (!f.status && !f.drop && f.delay.count() == 0 && f.fraction == 1.0) {
    return Error::New("a fault needs \"status\", \"drop\", \"delay_ms\" or \"fraction\"");
  }
  return f;
}

Response faults(Call& call) {
  Json list = Json::array();
  for (const Fault& f : call.st.faults) list.push_back(faultJson(f));
  return jsonResponse(200, {{"faults", list}});
}

// Checks the body in two steps, JSON first and then the fault's own rules, and touches the state
// after both have passed.
Response addFault(Call& call) {
  auto body = jsonBody(call.req);
  if (!body.ok()) return badRequest(body.error().message());
  auto f = parseFault(*body);
  if (!f.ok()) return badRequest("fault: " + f.error().message());
  // The number is taken after parsing, so a refused request uses none up. It is set before the
  // copy goes into the list, so the stored fault and the answer carry the same id.
  f->id = call.st.nextFaultId++;
  call.st.faults.push_back(*f);
  return jsonResponse(200, {{"id", f->id}});
}

// Leaves nextFaultId alone, so faults added later do not reuse the ids of the cleared ones.
Response clearFaults(Call& call) {
  call.st.faults.clear();
  return ok();
}

// --- oauth ---

Response oauth(Call& call) {
  const OauthSettings& o = call.st.oauth;
  Json tokens = Json::array();
  for (const IssuedToken& t : call.st.tokens) {
    tokens.push_back({{"seq", t.seq},
                      {"client_id", t.clientId},
                      {"expires_at", unixSeconds(t.expires)},
                      {"revoked", t.revoked}});
  }
  return jsonResponse(200, {{"mode", o.mode},
                            {"times", o.remaining},
                            {"api_url", o.apiUrl},
                            {"router_url", o.routerUrl},
                            {"token_lifetime", o.tokenLifetime},
                            {"date_offset", o.dateOffset},
                            {"tokens", tokens}});
}

// Changes the settings named in the body and keeps the others. The keys are read in a fixed order,
// because "mode" resets values that the later keys may set again.
Response setOauth(Call& call) {
  auto body = jsonBody(call.req);
  if (!body.ok()) return badRequest(body.error().message());
  const Json& j = *body;
  // The changes are made on a copy that is stored at the end, so a request refused halfway leaves
  // the settings in force untouched.
  OauthSettings o = call.st.oauth;
  if (j.contains("mode")) {
    static const std::vector<std::string> kModes = {
        "normal", "invalid_credentials", "unauthorized", "unauthorized_empty",
        "html",   "incomplete",          "redirect"};
    if (!j["mode"].is_string() ||
        std::find(kModes.begin(), kModes.end(), j["mode"].get<std::string>()) == kModes.end()) {
      return badRequest(
          "oauth \"mode\" must be one of normal, invalid_credentials, unauthorized, "
          "unauthorized_empty, html, incomplete, redirect");
    }
    o.mode = j["mode"].get<std::string>();
    // A new mode starts without the count and URLs of the one before; -1 is a value that "times"
    // cannot set. This must run before those keys are read: {"mode": "unauthorized", "times": 2}
    // ends with 2, and in the reverse order it would end with -1. A body with just "times" changes
    // the count and keeps the mode.
    o.remaining = -1;
    o.apiUrl.clear();
    o.routerUrl.clear();
  }
  if (j.contains("times")) {
    if (!j["times"].is_number_integer() || j["times"].get<int64_t>() < 1) {
      return badRequest("oauth \"times\" must be a positive count");
    }
    o.remaining = j["times"].get<int64_t>();
  }
  // The URLs are taken as they come, with no check of their form, so a test can supply a malformed
  // one; an empty string clears the value.
  for (auto [key, out] : {std::pair{"api_url", &o.apiUrl}, {"router_url", &o.routerUrl}}) {
    if (!j.contains(key)) continue;
    if (!j[key].is_string())
      return badRequest(std::string("oauth \"") + key + "\" must be a string");
    *out = j[key].get<std::string>();
  }
  if (j.contains("token_lifetime")) {
    // The upper bound also keeps the value within an int, which is what it is read as below.
    if (!j["token_lifetime"].is_number_integer() || j["token_lifetime"].get<int64_t>() < 1 ||
        j["token_lifetime"].get<int64_t>() > 100000000) {
      return badRequest("oauth \"token_lifetime\" must be a positive number of seconds");
    }
    o.tokenLifetime = j["token_lifetime"].get<int>();
  }
  if (j.contains("date_offset")) {
    // There is no range check here, and negative offsets are accepted.
    if (!j["date_offset"].is_number_integer()) {
      return badRequest("oauth \"date_offset\" must be whole seconds");
    }
    o.dateOffset = j["date_offset"].get<int64_t>();
  }
  call.st.oauth = o;
  return ok();
}

// Marks the tokens held at this moment and keeps them in the list, so the oauth listing still
// shows them with "revoked" true.
Response revokeTokens(Call& call) {
  for (IssuedToken& t : call.st.tokens) t.revoked = true;
  return ok();
}

// --- platform data ---

// ?text=0 leaves the texts out: a cheap way to poll how far uploads have come.
Response auditEntries(Call& call) {
  // Just the exact value "0" leaves the texts out; without the parameter they are included.
  const bool withText = queryParam(call.req, "text") != "0";
  Json list = Json::array();
  for (const auto& [id, e] : call.st.audit) {
    Json entry = {{"id", id},
                  {"auditee_href", e.auditeeHref},
                  {"summary", e.summary},
                  {"text_bytes", e.text.size()},
                  {"notify", e.notify},
                  {"requests", e.requests},
                  {"appends", e.appends},
                  {"refused", e.refused}};
    if (withText) entry["text"] = e.text;
    list.push_back(std::move(entry));
  }
  return jsonResponse(200, {{"audit_entries", list}});
}

// GET /_sim/audit_entries/N/text: the exact bytes, which JSON cannot always carry.
Response auditText(Call& call) {
  // sizeof counts the closing NUL, hence the - 1. The route is registered with this same prefix,
  // so the path is long enough for substr. From "/_sim/audit_entries/7/text" the remainder is
  // "7/text".
  std::string_view rest =
      std::string_view(call.req.path).substr(sizeof("/_sim/audit_entries/") - 1);
  uint64_t id = 0;
  // Parsing stops at the first character that is not a digit: "7/text" gives id 7, with end
  // pointing at "/text".
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
  auto it = call.st.audit.find(id);
  // What follows the number must be exactly "/text", so "7" and "7/text/x" are both refused. With
  // no number or one that overflows, id stays 0 and the lookup above has run for nothing; testing
  // ec keeps its result from being used.
  if (ec != std::errc() || std::string_view(end, rest.data() + rest.size() - end) != "/text" ||
      it == call.st.audit.end()) {
    return textResponse(404, "pallix-sim: no such audit entry: " + call.req.path);
  }
  return Response{200, "", "application/octet-stream", it->second.text, {}, {}};
}

Response tags(Call& call) {
  Json all = Json::object();
  for (const auto& [href, list] : call.st.tags) all[href] = list;
  return jsonResponse(200, {{"tags", all}});
}

// Replaces the tags of the hrefs named in the body and leaves the others: with a: [x] and b: [y]
// held, {"a": ["z"]} gives a: [z] and b: [y].
Response setTags(Call& call) {
  auto body = jsonBody(call.req);
  if (!body.ok()) return badRequest(body.error().message());
  // Work on a copy, so that a wrong entry late in the body does not leave the earlier hrefs
  // changed.
  std::map<std::string, std::vector<std::string>> next = call.st.tags;
  for (const auto& [href, list] : body->items()) {
    if (!list.is_array()) return badRequest("tags of " + href + " must be a list of strings");
    std::vector<std::string>& held = next[href];
    // The list is replaced, not extended. An empty list therefore removes the tags but keeps the
    // href in the map.
    held.clear();
    for (const Json& t : list) {
      if (!t.is_string()) return badRequest("tags of " + href + " must be a list of strings");
      held.push_back(t.get<std::string>());
    }
  }
  call.st.tags = std::move(next);
  return ok();
}

Response states(Call& call) {
  Json list = Json::array();
  for (const StateRecord& s : call.st.states) {
    list.push_back({{"time", unixSeconds(s.time)},
                    {"agent_id", s.agentId},
                    {"state", s.state},
                    {"kind", s.kind ? Json(*s.kind) : Json()}});
  }
  return jsonResponse(200, {{"states", list}});
}

Response calls(Call& call) {
  Json list = Json::array();
  for (const CallRecord& c : call.st.calls) {
    Json fields = Json::array();
    // Pairs, as in headersJson, so that repeated field names and their order survive.
    for (const auto& [n, v] : c.fields) fields.push_back({n, v});
    list.push_back({{"time", unixSeconds(c.time)}, {"kind", c.kind}, {"fields", fields}});
  }
  return jsonResponse(200, {{"calls", list}});
}

Response setInstance(Call& call) {
  auto body = jsonBody(call.req);
  if (!body.ok()) return badRequest(body.error().message());
  // The new object takes the place of the old one with no merging: keys missing from the body are
  // gone, and an empty body leaves {}.
  call.st.instance = *body;
  return ok();
}

// A key that is absent leaves its bundle as it is, null takes the bundle away, and another value
// is stored without a look at its content.
Response setBundles(Call& call) {
  auto body = jsonBody(call.req);
  if (!body.ok()) return badRequest(body.error().message());
  for (auto [key, slot] :
       {std::pair{"boot", &call.st.bootBundle}, {"decommission", &call.st.decommissionBundle}}) {
    if (!body->contains(key)) continue;
    const Json& b = (*body)[key];
    *slot = b.is_null() ? std::nullopt : std::optional<Json>(b);
  }
  if (body->contains("boot_unready_fetches")) {
    const Json& n = (*body)["boot_unready_fetches"];
    // Zero is allowed here, unlike the "times" counts, and the upper bound keeps the value within
    // an int.
    if (!n.is_number_integer() || n.get<int64_t>() < 0 || n.get<int64_t>() > 1000000) {
      return badRequest("boot_unready_fetches must be a whole number from 0 to 1000000");
    }
    call.st.bootUnreadyFetches = n.get<int>();
  }
  return ok();
}

Response setMetadata(Call& call) {
  auto body = jsonBody(call.req);
  if (!body.ok()) return badRequest(body.error().message());
  // The paths in the body are changed on a copy and the rest carried over, so one bad answer
  // refuses the request as a whole.
  std::map<std::string, MetadataAnswer> next = call.st.metadata;
  for (const auto& [path, answer] : body->items()) {
    if (answer.is_null()) {
      // null removes the answer for this path; for a path that has none this does nothing.
      next.erase(path);
      continue;
    }
    auto a = parseMetadataAnswer(answer);
    if (!a.ok()) return badRequest(path + ": " + a.error().message());
    next[path] = *a;
  }
  call.st.metadata = std::move(next);
  return ok();
}

// --- router ---

Response router(Call& call) {
  // Limits the frames, and with them the acks and replies drawn from them. The connections are
  // listed in full whatever its value.
  uint64_t since = sinceParam(call.req);
  Json conns = Json::array();
  for (const auto& [id, c] : call.st.routerConns) {
    conns.push_back({{"id", id},
                     {"scheme", c.scheme},
                     // Open once the WebSocket is up and can be pushed to, not at the handshake.
                     {"open", !c.closedAt && !c.peer.expired()},
                     {"opened_at", unixSeconds(c.openedAt)},
                     {"closed_at", c.closedAt ? Json(unixSeconds(*c.closedAt)) : Json()},
                     {"close_reason", c.closeReason},
                     {"pings", c.pings},
                     {"handshake", headersJson(c.handshake)}});
  }
  // acks and replies are extracts of the frames, so a test need not parse the texts itself: an
  // "ack" frame with the text {"ack": "7"} also puts "7" into acks.
  Json frames = Json::array(), acks = Json::array(), replies = Json::array();
  for (const RouterFrame& f : call.st.routerFrames) {
    if (f.seq <= since) continue;
    frames.push_back({{"seq", f.seq},
                      {"conn", f.conn},
                      {"time", unixSeconds(f.time)},
                      {"kind", f.kind},
                      {"text", f.text}});
    // A text that is not JSON is no error: the frame is already in the list above and just adds
    // nothing to the extracts.
    auto j = parseJson(f.text);
    if (f.kind == "ack" && j.ok()) acks.push_back((*j)["ack"]);
    if (f.kind == "reply" && j.ok()) replies.push_back((*j)["event"]);
  }
  return jsonResponse(200, {{"connections", conns},
                            {"frames", frames},
                            {"acks", acks},
                            {"replies", replies},
                            {"answer_pings", call.st.answerPings.load()}});
}

// Sends the request body as it is, without parsing it, so a test can push malformed messages too.
// The query parameter conn picks the connection.
Response push(Call& call) {
  uint64_t id = 0;
  auto peer = targetPeer(call, id);
  if (!peer) return textResponse(409, "pallix-sim: no open router connection");
  peer->send(call.req.body);
  // The pushed text joins the same numbered list as the other frames, under the kind "pushed", so
  // the router listing shows where it falls among them.
  call.st.routerFrames.push_back(
      {call.st.nextRouterFrame++, id, call.clock.wallNow(), "pushed", call.req.body});
  return jsonResponse(200, {{"connection", id}});
}

// Chooses the connection as push does, but ends it with drop, which takes no close code or reason;
// closeRouter is the one that passes them.
Response dropRouter(Call& call) {
  uint64_t id = 0;
  auto peer = targetPeer(call, id);
  if (!peer) return textResponse(409, "pallix-sim: no open router connection");
  peer->drop();
  return jsonResponse(200, {{"connection", id}});
}

Response closeRouter(Call& call) {
  auto body = jsonBody(call.req);
  if (!body.ok()) return badRequest(body.error().message());
  // 1000 is WebSocket's code for a normal closure, used when the body names none.
  uint16_t code = 1000;
  std::string reason;
  if (body->contains("code")) {
    const Json& c = (*body)["code"];
    // The range fits into 16 bits, so the cast below loses nothing.
    if (!c.is_number_unsigned() || c.get<unsigned>() < 1000 || c.get<unsigned>() > 4999) {
      return badRequest("\"code\" must be a WebSocket close code (1000-4999)");
    }
    code = uint16_t(c.get<unsigned>());
  }
  if (body->contains("reason")) {
    if (!(*body)["reason"].is_string()) return badRequest("\"reason\" must be a string");
    reason = (*body)["reason"].get<std::string>();
  }
  // The connection is looked up after the body is checked, so a wrong code gives 400 even when no
  // connection is open.
  uint64_t id = 0;
  auto peer = targetPeer(call, id);
  if (!peer) return textResponse(409, "pallix-sim: no open router connection");
  peer->close(code, reason);
  return jsonResponse(200, {{"connection", id}});
}

Response pings(Call& call) {
  auto body = jsonBody(call.req);
  if (!body.ok()) return badRequest(body.error().message());
  // The key is required, so an empty body is refused here instead of passing as a request that
  // changes nothing.
  if (!body->contains("answer") || !(*body)["answer"].is_boolean()) {
    return badRequest("the body must be {\"answer\": true or false}");
  }
  call.st.answerPings = (*body)["answer"].get<bool>();
  return ok();
}

// --- the simulator itself ---

Response info(Call& call) {
  // Takes what follows the last colon, so "host:8443" gives 8443 and colons inside an IPv6 host do
  // no harm. stoi throws if no number follows.
  auto port = [](const std::string& host) { return std::stoi(host.substr(host.rfind(':') + 1)); };
  Json answer = {{"https_port", port(call.st.hosts.https)},
                 {"http_port", port(call.st.hosts.http)},
                 {"account", call.st.scenario.account}};
  // This host may be empty, and port would throw on an empty string, so the key is left out in
  // that case.
  if (!call.st.hosts.metrova.empty()) answer["metrova_port"] = port(call.st.hosts.metrova);
  return jsonResponse(200, answer);
}

Response reset(Call& call) {
  call.st.reset();
  return ok();
}

}  // namespace

// Finds the connection that push, drop and close act on: the one named by the parameter conn or,
// without it, the open one that comes last in the map. On success id receives its key; on nullptr
// id is unchanged. The shared_ptr returned keeps the peer alive while the caller uses it.
std::shared_ptr<RouterPeer> targetPeer(Call& call, uint64_t& id) {
  std::string wanted = queryParam(call.req, "conn");
  for (auto it = call.st.routerConns.rbegin(); it != call.st.routerConns.rend(); ++it) {
    if (it->second.closedAt) continue;
    // Compared as text, so "07" or "abc" simply matches no connection and the caller answers 409
    // instead of a parse error.
    if (!wanted.empty() && std::to_string(it->first) != wanted) continue;
    // A connection can be unclosed and still have no live peer. The search then goes on to the one
    // before it.
    if (auto peer = it->second.peer.lock()) {
      id = it->first;
      return peer;
    }
  }
  return nullptr;
}

void addControlRoutes(Routes& routes) {
  // Shorthand for endpoints with one fixed path. Those that cover whatever follows a prefix pass
  // true in the third place and are added directly.
  auto add = [&](const char* method, const char* path, Handler h) {
    routes.push_back({method, path, false, Access::kControl, std::move(h)});
  };
  add("GET", "/_sim/info", info);
  add("POST", "/_sim/reset", reset);
  add("GET", "/_sim/requests", requests);
  add("POST", "/_sim/requests/clear", clearRequests);
  add("GET", "/_sim/faults", faults);
  add("POST", "/_sim/faults", addFault);
  add("POST", "/_sim/faults/clear", clearFaults);
  add("GET", "/_sim/oauth", oauth);
  add("POST", "/_sim/oauth", setOauth);
  add("POST", "/_sim/oauth/revoke", revokeTokens);
  add("GET", "/_sim/audit_entries", auditEntries);
  // The entry's number is part of the path, so this is a prefix route; auditText checks what
  // follows the prefix.
  routes.push_back({"GET", "/_sim/audit_entries/", true, Access::kControl, auditText});
  add("GET", "/_sim/tags", tags);
  add("POST", "/_sim/tags", setTags);
  add("GET", "/_sim/states", states);
  add("GET", "/_sim/calls", calls);
  add("POST", "/_sim/instance", setInstance);
  add("POST", "/_sim/bundles", setBundles);
  add("POST", "/_sim/metadata", setMetadata);
  add("GET", "/_sim/router", router);
  add("POST", "/_sim/router/push", push);
  add("POST", "/_sim/router/drop", dropRouter);
  add("POST", "/_sim/router/close", closeRouter);
  add("POST", "/_sim/router/pings", pings);
  // Covers the methods and paths under /_sim/ that have no endpoint. The answer repeats both, so a
  // wrong method can be told from a misspelt path.
  routes.push_back({"*", "/_sim/", true, Access::kControl, [](Call& c) {
                      return textResponse(404, "pallix-sim: no control endpoint " + c.req.method +
                                                   " " + c.req.path);
                    }});
}

}  // namespace wdl::sim
