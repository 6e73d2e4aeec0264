// The agent-facing lifecycle calls: booter declare and special bundles, scheduler requests and
// the state recorder. Each checks that agent_id is the identity of the token's client.
#include <openssl/sha.h>

#include "form.h"
#include "routes.h"

namespace wdl::sim {

namespace {

// Writes each of the 20 digest bytes as two lowercase digits, high half first, so 0x4f becomes
// "4f" and the result has 40 characters. The bytes are unsigned, which keeps the shift from giving
// a negative index.
std::string sha1Hex(const std::string& data) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : digest) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return hex;
}

// "px-instance-" + SHA-1 of client id, '*' and secret + "-" + client id.
std::string expectedAgentId(const ClientCredentials& c) {
  // For id "7" and secret "s" this is "px-instance-", the hash of "7*s", then "-7".
  return "px-instance-" + sha1Hex(c.id + "*" + c.secret) + "-" + c.id;
}

// The request's form, or the refusal: wrong content type, or an agent_id that is missing or not
// the caller's identity.
Result<Form> agentForm(const Call& call, std::string& agentId) {
  // The handlers in this group all start here. agentId is written only on success, so a caller
  // must test the result before using it.
  auto form = readForm(call.req);
  if (!form.ok()) return form.error();
  // Has to come before expectedAgentId, which dereferences the client.
  if (!call.client) return Error::New("the token's client is not in the scenario");
  const FormField* f = findField(*form, "agent_id");
  if (!f) return Error::New("missing form field \"agent_id\"");
  std::string expected = expectedAgentId(*call.client);
  if (!fieldEquals(*f, expected)) {
    // Quotes the value as it arrived, which also works when its escapes cannot be decoded.
    return Error::New("agent_id \"" + f->rawValue + "\" is not the identity of client " +
                      call.client->id + " (expected \"" + expected + "\")");
  }
  agentId = expected;
  return form;
}

Response badRequest(const Error& e) { return textResponse(400, "pallix-sim: " + e.message()); }

// Every field decoded, for the records; a malformed escape refuses the request.
Result<std::vector<std::pair<std::string, std::string>>> decodedFields(const Form& form) {
  // A list of pairs rather than a map, so repeated fields and their order survive into the record.
  std::vector<std::pair<std::string, std::string>> fields;
  for (const FormField& f : form) {
    if (!f.name || !f.value) {
      return Error::New("form field \"" + f.rawName + "\" has a malformed %-escape");
    }
    fields.emplace_back(*f.name, *f.value);
  }
  return fields;
}

Response declare(Call& call) {
  std::string agentId;
  auto form = agentForm(call, agentId);
  if (!form.ok()) return badRequest(form.error());
  // These two only have to be present and readable; their values are recorded with the other
  // fields below.
  for (const char* required : {"wendrel_version", "p_x_version"}) {
    auto v = requiredValue(*form, required);
    if (!v.ok()) return badRequest(v.error());
  }
  auto fields = decodedFields(*form);
  if (!fields.ok()) return badRequest(fields.error());
  // Reached only when all checks have passed, so refused declares are not recorded.
  call.st.calls.push_back({call.clock.wallNow(), "declare", *fields});
  return emptyResponse(204);
}

// The bundle with every instantiation not ready and each of its inputs flagged "unready" (a
// Scrivlet without parameters waits for "PENDING_INPUT"). Shapes it does not know pass unchanged.
Json withInputsUnready(Json bundle) {
  // The bundle is taken by value, so the edits below touch this copy alone. The instantiations are
  // the list at data[0].
  Json* data = bundle.contains("data") ? &bundle["data"] : nullptr;
  if (!data || !data->is_array() || data->empty() || !(*data)[0].is_array()) return bundle;
  for (Json& ei : (*data)[0]) {
    if (!ei.is_object() || !ei.contains("data") || !ei["data"].is_array()) continue;
    Json& fields = ei["data"];
    const bool scrivlet = ei.value("json_class", "") == "Pallix::ScrivletInstantiation";
    // The fields are positional, and a Scrivlet keeps its ready flag, input flags and inputs at
    // other indexes than the other kinds.
    const size_t readyPos = scrivlet ? 6 : 3, flagsPos = scrivlet ? 8 : 5, inputsPos = scrivlet ? 2 : 1;
    // flagsPos is the largest of the three indexes, so this one test covers them all: a Scrivlet
    // needs at least 9 fields, the others at least 6.
    if (fields.size() <= flagsPos) continue;
    fields[readyPos] = false;
    // Starts from the flags already there so that they are kept; anything but an object is
    // replaced by an empty one.
    Json flags = fields[flagsPos].is_object() ? fields[flagsPos] : Json::object();
    const Json& inputs = fields[inputsPos];
    if (inputs.is_object() && !inputs.empty()) {
      // Inputs "A" and "B" give {"A": ["unready"], "B": ["unready"]}.
      for (const auto& [name, value] : inputs.items()) flags[name] = Json::array({"unready"});
    } else {
      flags["PENDING_INPUT"] = Json::array({"unready"});
    }
    fields[flagsPos] = std::move(flags);
  }
  return bundle;
}

// The bundle must stay a reference to the member of the state, because its address tells below
// whether this is the boot bundle. A copy would never match.
Response specialBundle(Call& call, const std::optional<Json>& bundle, const char* which) {
  std::string agentId;
  auto form = agentForm(call, agentId);
  if (!form.ok()) return badRequest(form.error());
  // Comes after the identity check, so a wrong agent_id gets 400 even when the scenario has no
  // bundle.
  if (!bundle) return textResponse(404, std::string("pallix-sim: the scenario has no ") + which);
  Json answer = expandHosts(*bundle, call.st.hosts);
  // With the count at 2, the first two boot fetches answer unready and the third gets the bundle
  // as it was set. Only the answer is altered, never the stored bundle, and decommission fetches
  // do not use up the count.
  if (&bundle == &call.st.bootBundle && call.st.bootUnreadyFetches > 0) {
    --call.st.bootUnreadyFetches;
    answer = withInputsUnready(std::move(answer));
  }
  return jsonResponse(200, answer);
}

// Shared by the recipe and Scrivlet routes; kind is the label under which the call is recorded,
// next to the declares.
Response schedule(Call& call, const char* kind) {
  std::string agentId;
  auto form = agentForm(call, agentId);
  if (!form.ok()) return badRequest(form.error());
  auto fields = decodedFields(*form);
  if (!fields.ok()) return badRequest(fields.error());
  call.st.calls.push_back({call.clock.wallNow(), kind, *fields});
  return emptyResponse(204);
}

Response record(Call& call) {
  std::string agentId;
  auto form = agentForm(call, agentId);
  if (!form.ok()) return badRequest(form.error());
  auto state = requiredValue(*form, "state");
  if (!state.ok()) return badRequest(state.error());
  auto kind = optionalValue(*form, "kind");
  if (!kind.ok()) return badRequest(kind.error());
  // The kind is stored as an optional, so an absent kind stays distinct from an empty one.
  call.st.states.push_back({call.clock.wallNow(), agentId, *state, *kind});
  return emptyResponse(200);
}

}  // namespace

void addBooterRoutes(Routes& routes) {
  routes.push_back({"POST", "/api/trellum/booter/declare", false, Access::kToken, declare});
  // The lambdas hand over the state's own member, as specialBundle's address comparison needs.
  routes.push_back({"POST", "/api/trellum/booter/get_boot_bundle", false, Access::kToken,
                    [](Call& c) { return specialBundle(c, c.st.bootBundle, "boot_bundle"); }});
  routes.push_back(
      {"POST", "/api/trellum/booter/get_decommission_bundle", false, Access::kToken,
       [](Call& c) { return specialBundle(c, c.st.decommissionBundle, "decommission_bundle"); }});
  routes.push_back({"POST", "/api/trellum/scheduler/schedule_recipe", false, Access::kToken,
                    [](Call& c) { return schedule(c, "recipe"); }});
  routes.push_back({"POST", "/api/trellum/scheduler/schedule_scrivlet", false, Access::kToken,
                    [](Call& c) { return schedule(c, "scrivlet"); }});
  routes.push_back({"POST", "/api/trellum/state_recorder/record", false, Access::kToken, record});
}

}  // namespace wdl::sim
