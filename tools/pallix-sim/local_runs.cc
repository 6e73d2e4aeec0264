// Local runs: the scheduler's "bundle_recipe" and "bundle_scrivlet" requests, which a local tool's
// run request becomes. The query names what to run and carries the audit entry the agent created
// for the run; the answer is the bundle set for that kind through /_sim/local_bundles, bound to
// that audit entry so that its output lands in the entry the caller follows.
#include <charconv>

#include "form.h"
#include "routes.h"

namespace wdl::sim {

namespace {

Response badRequest(const std::string& what) { return textResponse(400, "pallix-sim: " + what); }

// The bundle's audit id sits third in its positional data.
constexpr size_t kAuditIdPosition = 2;

Response bundleFor(Call& call, const char* kind, const std::optional<Json>& bundle) {
  if (!call.req.header("Content-Type").starts_with("application/json")) {
    return badRequest("bundle requests are sent as application/json, not \"" +
                      call.req.header("Content-Type") + "\"");
  }
  std::vector<std::pair<std::string, std::string>> fields;
  for (const FormField& f : parseForm(call.req.query)) {
    if (!f.name || !f.value) {
      return badRequest("query parameter \"" + f.rawName + "\" has a malformed %-escape");
    }
    fields.emplace_back(*f.name, *f.value);
  }
  call.st.calls.push_back({call.clock.wallNow(), std::string("bundle_") + kind, fields});

  const std::string* auditId = nullptr;
  for (const auto& [name, value] : fields) {
    if (name == "audit_id") auditId = &value;
  }
  if (!auditId) return badRequest("missing query parameter \"audit_id\"");
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(auditId->data(), auditId->data() + auditId->size(), id);
  if (ec != std::errc() || end != auditId->data() + auditId->size() || id == 0) {
    return badRequest("audit_id \"" + *auditId + "\" is not an audit entry id");
  }
  if (!bundle) {
    return textResponse(404, std::string("pallix-sim: no bundle for local ") + kind +
                                 " runs (set one with POST /_sim/local_bundles)");
  }
  Json answer = expandHosts(*bundle, call.st.hosts);
  if (answer.contains("data") && answer["data"].is_array() &&
      answer["data"].size() > kAuditIdPosition) {
    answer["data"][kAuditIdPosition] = id;
  }
  return jsonResponse(200, answer);
}

// {"recipe": bundle, "scrivlet": bundle}: a kind left out stays, null removes it.
Response setLocalBundles(Call& call) {
  auto body = parseJson(call.req.body.empty() ? std::string_view("{}")
                                              : std::string_view(call.req.body));
  if (!body.ok() || !body->is_object()) return badRequest("the body must be a JSON object");
  for (auto [key, slot] : {std::pair{"recipe", &call.st.localBundles.recipe},
                           {"scrivlet", &call.st.localBundles.scrivlet}}) {
    if (!body->contains(key)) continue;
    const Json& v = (*body)[key];
    if (v.is_null()) {
      slot->reset();
    } else if (v.is_object()) {
      *slot = v;
    } else {
      return badRequest(std::string("\"") + key + "\" must be a bundle object or null");
    }
  }
  return jsonResponse(200, {{"ok", true}});
}

}  // namespace

void addLocalRunRoutes(Routes& routes) {
  routes.push_back({"POST", "/api/trellum/scheduler/bundle_recipe", false, Access::kToken,
                    [](Call& c) { return bundleFor(c, "recipe", c.st.localBundles.recipe); }});
  routes.push_back({"POST", "/api/trellum/scheduler/bundle_scrivlet", false, Access::kToken,
                    [](Call& c) { return bundleFor(c, "scrivlet", c.st.localBundles.scrivlet); }});
  routes.push_back({"POST", "/_sim/local_bundles", false, Access::kControl, setLocalBundles});
}

}  // namespace wdl::sim
