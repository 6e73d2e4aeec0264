// The scenario file: which platform account and instance the simulator plays. JSON, see
// README.md for the keys; scenarios/demo.json is a complete example.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace wdl::sim {

struct ClientCredentials {
  std::string id;
  std::string secret;
};

// The answer of the cloud metadata service for one path.
struct MetadataAnswer {
  unsigned status = 200;
  std::string body;
};

struct Scenario {
  std::string account;                             // expected in X-Account when the agent sends one
  std::vector<ClientCredentials> clients;          // the credentials the token endpoint accepts
  int tokenLifetime = 7200;                        // seconds, "expires_in" of every token
  Json instance = Json::object();                  // GET /api/session/instance, as given
  std::optional<Json> bootBundle;                  // get_boot_bundle, opaque
  std::optional<Json> decommissionBundle;          // get_decommission_bundle, opaque
  std::map<std::string, MetadataAnswer> metadata;  // path -> answer, on plain HTTP
  std::map<std::string, std::vector<std::string>> tags;  // resource href -> initial tags
};

Result<Scenario> parseScenario(std::string_view text);
Result<Scenario> loadScenario(const std::string& path);

// A metadata answer from JSON: a string is a 200 body, an object has "status" and "body".
Result<MetadataAnswer> parseMetadataAnswer(const Json& value);

// The simulator's own addresses, put into scenario texts where they hold "${https_host}",
// "${http_host}" or "${metrova_host}" (host:port), so a static scenario can point the agent back at the simulator.
struct Hosts {
  std::string https;
  std::string http;
  std::string metrova;  // "${metrova_host}": the time-series service
};
Json expandHosts(const Json& value, const Hosts& hosts);

}  // namespace wdl::sim
