// The platform's side of the router requests and statistics, for tests and demos:
//   POST /_sim/router/request  builds a well-formed router message (a fresh uuid unless given)
//                              and pushes it to the agent, as the platform's router would;
//   GET  /_sim/router/stats    the statistics events the agent sent, decoded, each with the ways
//                              it departs from the record the platform expects.
#include <charconv>

#include "routes.h"

namespace wdl::sim {

namespace {

Response refuse(const std::string& what) { return textResponse(400, "pallix-sim: " + what); }

// One key of the statistics record: its name and what its value must be.
struct StatsKey {
  const char* name;
  bool (*valid)(const Json&);
  const char* expected;
};

bool isText(const Json& v) { return v.is_string(); }
// The JSON parser stores a whole number without a minus sign as unsigned, so 12 passes here and -1
// does not. isInteger takes both, but neither takes 1.0.
bool isUnsigned(const Json& v) { return v.is_number_unsigned(); }
bool isInteger(const Json& v) { return v.is_number_integer(); }
bool isNumber(const Json& v) { return v.is_number(); }

// statsProblems reads this table both ways: a key listed here must be in the record with a valid
// value, and a record key not listed here is reported as unexpected.
constexpr StatsKey kStatsKeys[] = {
    {"name", isText, "text"},
    {"identity", isText, "text"},
    {"hostname", isText, "text"},
    {"memory", isUnsigned, "an unsigned integer (KiB)"},
    {"version", isInteger, "an integer"},
    {"revision", isText, "text"},
    {"last reset time", isInteger, "an integer (Unix seconds)"},
    {"stat time", isInteger, "an integer (Unix seconds)"},
    {"service uptime", isInteger, "an integer (seconds)"},
    {"machine uptime", isNumber, "a number"},
};

// What is wrong with a statistics event, in words; empty when nothing is.
Json statsProblems(const Json& event) {
  Json problems = Json::array();
  // A version of 23 is reported as: event field "version" should be 24, is 23. The contains check
  // has to come first, because event is const and reading an absent key with [] is undefined.
  auto expectField = [&](const char* key, const Json& wanted) {
    if (!event.contains(key) || event[key] != wanted) {
      problems.push_back(std::string("event field \"") + key + "\" should be " + wanted.dump() +
                         ", is " + (event.contains(key) ? event[key].dump() : "missing"));
    }
  };
  expectField("uuid", "");
  expectField("version", 24);
  expectField("path", "");
  expectField("reply_to", "");
  expectField("expires_at", 0);
  expectField("tries", nullptr);
  if (!event.contains("from") || !event["from"].is_string() || event["from"] == "") {
    problems.push_back("event field \"from\" should be the agent's identity");
  }
  // Without "data" the record is null, which the next check reports as not being an object. The
  // conditional makes a temporary, and binding it to the reference keeps it alive to the end of
  // the function.
  const Json& record = event.contains("data") ? event["data"] : Json();
  if (!record.is_object()) {
    problems.push_back("\"data\" should be the statistics record, is " + record.dump());
    return problems;
  }
  for (const StatsKey& k : kStatsKeys) {
    if (!record.contains(k.name)) {
      problems.push_back(std::string("record key \"") + k.name + "\" is missing");
    } else if (!k.valid(record[k.name])) {
      problems.push_back(std::string("record key \"") + k.name + "\" should be " + k.expected +
                         ", is " + record[k.name].dump());
    }
  }
  for (const auto& [name, value] : record.items()) {
    bool known = false;
    for (const StatsKey& k : kStatsKeys) known = known || name == k.name;
    if (!known) problems.push_back("record key \"" + name + "\" is not expected");
  }
  // The values are compared only once the shape is right: the [] reads and get calls below rely on
  // the keys being present with the types checked above. For example, a stat time of 1000 and a
  // last reset time of 400 call for a service uptime of 600.
  if (problems.empty()) {
    if (record["name"] != "instance") problems.push_back("\"name\" should be \"instance\"");
    if (record["version"] != 24) problems.push_back("\"version\" should be 24");
    if (record["identity"] != event["from"]) problems.push_back("\"identity\" is not \"from\"");
    if (record["machine uptime"] != 0) problems.push_back("\"machine uptime\" should be 0");
    if (record["service uptime"].get<int64_t>() !=
        record["stat time"].get<int64_t>() - record["last reset time"].get<int64_t>()) {
      problems.push_back("\"service uptime\" is not \"stat time\" - \"last reset time\"");
    }
  }
  return problems;
}

Response stats(Call& call) {
  uint64_t since = 0;
  for (std::string_view q = call.req.query; !q.empty();) {
    std::string_view pair = q.substr(0, q.find('&'));
    // Also removes the '&' after the pair; the last pair has none, hence the min. With
    // "since=12&x=1", 9 characters go first and then the remaining 3.
    q.remove_prefix(std::min(q.size(), pair.size() + 1));
    if (pair.starts_with("since=")) {
      pair.remove_prefix(6);
      // Without leading digits, or on overflow, from_chars leaves since as it was, so a lone
      // "since=" lists from the start.
      std::from_chars(pair.data(), pair.data() + pair.size(), since);
    }
  }
  Json list = Json::array();
  for (const RouterFrame& f : call.st.routerFrames) {
    // since is exclusive: a caller that passes the last seq it saw gets only newer events.
    if (f.seq <= since || f.kind != "stats") continue;
    auto frame = parseJson(f.text);
    if (!frame.ok()) continue;
    const Json& event = (*frame)["event"];
    // A missing "from" or "data" is listed as null, and statsProblems says what is wrong with it.
    list.push_back({{"seq", f.seq},
                    {"conn", f.conn},
                    {"time", unixSeconds(f.time)},
                    {"from", event.value("from", Json())},
                    {"record", event.value("data", Json())},
                    {"problems", statsProblems(event)}});
  }
  return jsonResponse(200, {{"stats", list}});
}

// {"path": "/agent_manager/ping", "type": "Request", "data": {...}, "uuid": "...",
//  "expires_at": 0}: only the path is required.
Response request(Call& call) {
  // An empty body counts as {}, so it is refused for its missing path and not as bad JSON.
  auto body = parseJson(call.req.body.empty() ? std::string_view("{}") : call.req.body);
  if (!body.ok() || !body->is_object()) return refuse("the body must be a JSON object");
  const Json& b = *body;
  if (!b.contains("path") || !b["path"].is_string()) return refuse("\"path\" must be a string");
  const std::string type = b.value("type", std::string("Request"));
  if (type != "Request" && type != "Push") return refuse("\"type\" must be Request or Push");
  if (b.contains("uuid") && !b["uuid"].is_string()) return refuse("\"uuid\" must be a string");
  if (b.contains("expires_at") && !b["expires_at"].is_number_integer()) {
    return refuse("\"expires_at\" must be an integer");
  }

  uint64_t id = 0;
  // targetPeer sets id to the chosen connection. The peer is checked before a frame number is
  // drawn, so a refused request uses none up.
  std::shared_ptr<RouterPeer> peer = targetPeer(call, id);
  if (!peer) return textResponse(409, "pallix-sim: no open router connection");
  const uint64_t seq = call.st.nextRouterFrame++;
  OrderedJson m;
  // With seq 7 the default is "sim-request-7".
  m["uuid"] = b.value("uuid", "sim-request-" + std::to_string(seq));
  m["from"] = "pallix-sim";
  m["version"] = 24;
  m["type"] = type;
  m["path"] = b["path"];
  // The two JSON types differ in how they keep their keys, so the data crosses over as text. m
  // keeps the order of these assignments, while data keeps the order in which Json dumps it.
  m["data"] = OrderedJson::parse(b.value("data", Json::object()).dump());
  m["reply_to"] = "";
  m["expires_at"] = b.value("expires_at", int64_t{0});
  m["tries"] = nullptr;
  std::string text = m.dump();
  // send takes its own copy and only queues it on the connection's strand, so the frame below is
  // recorded as pushed whether or not the write succeeds later.
  peer->send(text);
  call.st.routerFrames.push_back({seq, id, call.clock.wallNow(), "pushed", text});
  return jsonResponse(200, {{"connection", id}, {"uuid", m["uuid"]}});
}

}  // namespace

bool isStatsEvent(const Json& frame) {
  // The order matters: each test makes the next one valid. A missing type becomes null, which is
  // not equal to "Stats".
  return frame.is_object() && !frame.contains("routing_keys") && frame.contains("event") &&
         frame["event"].is_object() && frame["event"].value("type", Json()) == "Stats";
}

void addRouterRequestRoutes(Routes& routes) {
  routes.push_back({"GET", "/_sim/router/stats", false, Access::kControl, stats});
  routes.push_back({"POST", "/_sim/router/request", false, Access::kControl, request});
}

}  // namespace wdl::sim
