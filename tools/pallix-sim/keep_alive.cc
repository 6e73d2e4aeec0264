// The keep-alive service of Halvorn instances, on plain HTTP like the appliance's own: POST
// "/alive/ID" answers 200 with {"resurrected": false} (true for the next N answers set through
// /_sim/keepalive), POST "/dead/ID" takes the death notice with 200. Status codes, HTML bodies,
// delays and dropped connections come from the ordinary faults on these paths.
#include "routes.h"

namespace wdl::sim {

namespace {

// The instance id after the prefix; empty when the path has none or more segments.
std::string idAfter(const std::string& path, std::string_view prefix) {
  std::string id = path.substr(prefix.size());
  return id.find('/') == std::string::npos ? id : std::string();
}

Response serviceCall(Call& call, const char* kind, std::string_view prefix) {
  std::string id = idAfter(call.req.path, prefix);
  if (id.empty()) return textResponse(404, "pallix-sim: no instance id in " + call.req.path);
  call.st.keepAlive.calls.push_back({call.clock.wallNow(), kind, id});
  if (std::string_view(kind) == "dead") return textResponse(200, "OK");
  bool resurrected = call.st.keepAlive.resurrectedAnswers > 0;
  if (resurrected) --call.st.keepAlive.resurrectedAnswers;
  return jsonResponse(200, {{"resurrected", resurrected}});
}

Response calls(Call& call) {
  Json list = Json::array();
  for (const KeepAliveCall& c : call.st.keepAlive.calls) {
    list.push_back({{"time", unixSeconds(c.time)}, {"kind", c.kind}, {"id", c.id}});
  }
  return jsonResponse(200, {{"calls", list},
                            {"resurrected_answers", call.st.keepAlive.resurrectedAnswers}});
}

// {"resurrected_answers": N}
Response settings(Call& call) {
  auto body = parseJson(call.req.body.empty() ? std::string_view("{}")
                                              : std::string_view(call.req.body));
  if (!body.ok() || !body->is_object()) {
    return textResponse(400, "pallix-sim: the body must be a JSON object");
  }
  if (body->contains("resurrected_answers")) {
    const Json& n = (*body)["resurrected_answers"];
    if (!n.is_number_unsigned() || n.get<uint64_t>() > 1000000) {
      return textResponse(400, "pallix-sim: \"resurrected_answers\" must be a count");
    }
    call.st.keepAlive.resurrectedAnswers = n.get<int>();
  }
  return calls(call);
}

}  // namespace

void addKeepAliveRoutes(Routes& routes) {
  routes.push_back({"POST", "/alive/", true, Access::kMetadata,
                    [](Call& c) { return serviceCall(c, "alive", "/alive/"); }});
  routes.push_back({"POST", "/dead/", true, Access::kMetadata,
                    [](Call& c) { return serviceCall(c, "dead", "/dead/"); }});
  routes.push_back({"GET", "/_sim/keepalive", false, Access::kControl, calls});
  routes.push_back({"POST", "/_sim/keepalive", false, Access::kControl, settings});
}

}  // namespace wdl::sim
