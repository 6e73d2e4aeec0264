/*
 * Turns the JSON text of a scenario into a checked Scenario and, as a separate step, fills the
 * simulator's own addresses into JSON values. loadScenario reads the file and passes its text to
 * parseScenario, which stops at the first problem and hands metadata entries to
 * parseMetadataAnswer. Errors gain context on the way up: the metadata path, then the "scenario: "
 * prefix, then the file name. Parsing leaves placeholders such as ${http_host} in place;
 * expandHosts replaces them.
 */
#include "scenario.h"

#include <fstream>
#include <sstream>

namespace wdl::sim {

namespace {

Error scenarioError(const std::string& what) { return Error::New("scenario: " + what); }

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that itself contains the
  // searched text can't cause an endless loop.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

// An object {"status": 404} gives 404 with an empty body, and an empty object gives the defaults,
// 200 and no text. Other keys are ignored.
Result<MetadataAnswer> parseMetadataAnswer(const Json& value) {
  if (value.is_string()) return MetadataAnswer{200, value.get<std::string>()};
  if (!value.is_object()) return Error::New("a metadata answer is a string or an object");
  MetadataAnswer a;
  if (value.contains("status")) {
    const Json& s = value["status"];
    if (!s.is_number_unsigned() || s.get<unsigned>() < 200 || s.get<unsigned>() > 999) {
      return Error::New("metadata \"status\" must be an HTTP status code");
    }
    a.status = s.get<unsigned>();
  }
  if (value.contains("body")) {
    if (!value["body"].is_string()) return Error::New("metadata \"body\" must be a string");
    a.body = value["body"].get<std::string>();
  }
  return a;
}

Result<Scenario> parseScenario(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed.ok()) return scenarioError(parsed.error().message());
  const Json& j = *parsed;
  if (!j.is_object()) return scenarioError("the top level must be a JSON object");

  Scenario sc;
  if (j.contains("account")) {
    if (!j["account"].is_string()) return scenarioError("\"account\" must be a string");
    sc.account = j["account"].get<std::string>();
  }
  if (!j.contains("clients") || !j["clients"].is_array() || j["clients"].empty()) {
    return scenarioError("\"clients\" must be a non-empty list of {client_id, client_secret}");
  }
  for (const Json& c : j["clients"]) {
    if (!c.is_object() || !c.contains("client_id") || !c["client_id"].is_string() ||
        !c.contains("client_secret") || !c["client_secret"].is_string()) {
      return scenarioError("each client needs string \"client_id\" and \"client_secret\"");
    }
    sc.clients.push_back(
        {c["client_id"].get<std::string>(), c["client_secret"].get<std::string>()});
  }
  if (j.contains("token_lifetime")) {
    const Json& t = j["token_lifetime"];
    // The upper bound also keeps the value inside an int, so the narrowing below loses nothing:
    // 7200 passes, 0 and 100000001 are refused.
    if (!t.is_number_integer() || t.get<long long>() <= 0 || t.get<long long>() > 100000000) {
      return scenarioError("\"token_lifetime\" must be a positive number of seconds");
    }
    sc.tokenLifetime = t.get<int>();
  }
  if (!j.contains("instance") || !j["instance"].is_object()) {
    return scenarioError("\"instance\" must be the JSON object of GET /api/session/instance");
  }
  sc.instance = j["instance"];
  // Both bundles are taken over without a check of their JSON type; an absent key leaves the
  // optional empty.
  if (j.contains("boot_bundle")) sc.bootBundle = j["boot_bundle"];
  if (j.contains("decommission_bundle")) sc.decommissionBundle = j["decommission_bundle"];
  if (j.contains("metadata")) {
    if (!j["metadata"].is_object()) return scenarioError("\"metadata\" must map paths to answers");
    for (const auto& [path, answer] : j["metadata"].items()) {
      auto a = parseMetadataAnswer(answer);
      if (!a.ok()) return scenarioError(path + ": " + a.error().message());
      sc.metadata[path] = *a;
    }
  }
  if (j.contains("tags")) {
    if (!j["tags"].is_object()) return scenarioError("\"tags\" must map hrefs to lists of tags");
    for (const auto& [href, list] : j["tags"].items()) {
      if (!list.is_array()) return scenarioError("tags of " + href + " must be a list");
      for (const Json& t : list) {
        if (!t.is_string()) return scenarioError("tags of " + href + " must be strings");
        // The map entry is made by the first tag, so an href with an empty list gets no entry
        // here.
        sc.tags[href].push_back(t.get<std::string>());
      }
    }
  }
  return sc;
}

Result<Scenario> loadScenario(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("cannot open scenario file " + path);
  std::stringstream text;
  text << in.rdbuf();
  auto sc = parseScenario(text.str());
  if (!sc.ok()) return Error::New(path + ": " + sc.error().message());
  return sc;
}

Json expandHosts(const Json& value, const Hosts& hosts) {
  if (value.is_string()) {
    std::string s = value.get<std::string>();
    // Text without "${" is returned untouched. A placeholder other than the three below also stays
    // in the text as it is.
    if (s.find("${") == std::string::npos) return value;
    replaceAll(s, "${https_host}", hosts.https);
    replaceAll(s, "${http_host}", hosts.http);
    replaceAll(s, "${metrova_host}", hosts.metrova);
    return s;
  }
  if (value.is_array() || value.is_object()) {
    Json out = value;
    // Iterating an object visits its values, so placeholders in keys are not expanded. The
    // recursion reaches nested values, and the caller's JSON stays unchanged because out is a
    // copy.
    for (auto& item : out) item = expandHosts(item, hosts);
    return out;
  }
  return value;
}

}  // namespace wdl::sim
