// The platform simulator (tools/pallix-sim) as a process for end-to-end tests, with typed calls
// to its control API. A test starts one simulator, points the agent at apiHost() with
// SSL_CERT_FILE = caPath(), and reads back what the agent sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "process.h"
#include "support/eventually.h"

namespace wdl::e2e {

using wdl::testing::eventually;

using SimHeaders = std::vector<std::pair<std::string, std::string>>;

// Value of the first header of that name (case-insensitive); empty when absent.
std::string headerValue(const SimHeaders& headers, const std::string& name);

struct SimRequest {
  uint64_t seq = 0;
  std::string scheme, method, path, query;
  SimHeaders headers;  // Authorization shows as "<hidden>"
  std::string body;    // a token request's client_secret shows as "<hidden>"
  std::string token;   // "none", "unknown", "#N", "#N expired", "#N revoked"
  int status = 0;      // the answer; -1 when the connection was dropped
  std::string fault;   // "fault #N" when a fault answered it
  std::string peer;    // "address:port" it came from
  double time = 0;     // when it arrived, Unix seconds with fractions
  std::string header(const std::string& name) const { return headerValue(headers, name); }
};

struct SimFault {
  std::string path;
  bool prefix = false;
  std::string method;        // empty: any
  std::string bodyContains;  // empty: any body
  std::optional<int> status;
  std::string reason, body, contentType;
  std::map<std::string, std::string> headers;
  int delayMs = 0;
  bool drop = false;
  double fraction = 1.0;  // below 1: hits drawn at random (503s and drops without status/drop)
  int times = 0;          // 0: no limit
};

struct SimAuditEntry {
  uint64_t id = 0;
  std::string auditeeHref, summary, text, notify;  // text: invalid UTF-8 shows as U+FFFD
  uint64_t textBytes = 0, requests = 0, appends = 0, refused = 0;
};

struct SimStateRecord {
  std::string agentId, state;
  std::optional<std::string> kind;
};

// A booter declaration or a scheduler request, its decoded form fields in order.
struct SimCall {
  std::string kind;  // "declare", "recipe", "scrivlet"
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<std::string> field(const std::string& name) const;
};

struct SimRouterConnection {
  uint64_t id = 0;
  bool open = false;
  std::string closeReason;
  uint64_t pings = 0;
  SimHeaders handshake;
};

struct SimRouterFrame {
  uint64_t seq = 0, conn = 0;
  std::string kind;  // "ack", "reply", "other", "binary", "pushed"
  std::string text;
};

struct SimRouter {
  std::vector<SimRouterConnection> connections;
  std::vector<SimRouterFrame> frames;
  std::vector<std::string> acks;  // uuids acknowledged, in order
  std::vector<Json> replies;      // the "event" of every reply, in order
  size_t openConnections() const;
  // The text of the reply to the request `uuid` as the agent sent it; nullopt before it came.
  std::optional<std::string> replyTextTo(const std::string& uuid) const;
};

// A statistics event of the agent, decoded; `problems` says in words how it departs from what
// the platform expects (empty when it does not).
struct SimStatsEvent {
  uint64_t seq = 0;
  std::string from;
  Json record;
  std::vector<std::string> problems;
};

struct SimHttpReply {
  long status = 0;
  std::string contentType;
  std::string body;
  SimHeaders headers;
};

class SimHarness {
 public:
  // Starts pallix-sim on free ports with the scenario text (JSON), in a fresh temporary
  // directory, and waits until it serves.
  static Result<std::unique_ptr<SimHarness>> start(const std::string& scenarioJson);
  // The text of tools/pallix-sim/scenarios/demo.json.
  static std::string demoScenario();

  // Stops the simulator (SIGTERM, then the Process kills it) and removes its directory.
  ~SimHarness();

  int httpsPort() const { return httpsPort_; }
  int httpPort() const { return httpPort_; }
  std::string apiHost() const { return "127.0.0.1:" + std::to_string(httpsPort_); }
  std::string metadataHost() const { return "127.0.0.1:" + std::to_string(httpPort_); }
  // The time-series service, a host of its own.
  std::string metrovaHost() const { return "127.0.0.1:" + std::to_string(metrovaPort_); }
  const std::string& caPath() const { return caPath_; }
  const std::string& dir() const { return dir_; }
  Process& process() { return *process_; }

  // A request to the simulator as a client of it (tests that play an agent). Over HTTPS
  // trusting the simulator's CA, or over plain HTTP to the other port.
  Result<SimHttpReply> call(const std::string& method, const std::string& path,
                            const std::string& body = "", const SimHeaders& headers = {},
                            bool https = true);
  // The same to the Metrova host, over HTTPS.
  Result<SimHttpReply> callMetrova(const std::string& method, const std::string& path,
                                   const std::string& body = "", const SimHeaders& headers = {});

  // --- the control API (README.md of the simulator) ---
  Result<std::vector<SimRequest>> requests(const std::string& prefix = "");
  Error clearRequests();
  Result<uint64_t> setFault(const SimFault& fault);
  Error clearFaults();
  // How many requests the fault has answered so far.
  Result<uint64_t> faultHits(uint64_t id);
  // {"mode": ..., "times": N, "api_url": ..., "router_url": ..., "token_lifetime": S,
  // "date_offset": S}
  Error setOauth(const Json& settings);
  Error revokeTokens();
  // withText false leaves every text empty (text_bytes still counts it): a cheap poll of progress.
  Result<std::vector<SimAuditEntry>> auditEntries(bool withText = true);
  Result<std::string> auditText(uint64_t id);  // the exact bytes
  Result<std::map<std::string, std::vector<std::string>>> tags();
  Error setTags(const std::string& href, const std::vector<std::string>& tags);
  Result<std::vector<SimStateRecord>> states();
  Result<std::vector<SimCall>> calls();
  Error setInstance(const Json& instance);
  Error setBundles(const Json& bundles);   // {"boot": ..., "decommission": ...}
  Error setMetadata(const Json& answers);  // {path: "body" | {"status":N,"body":...} | null}
  Result<SimRouter> router();
  Result<uint64_t> pushRouterMessage(const std::string& text);  // -> the connection's id
  // A router message built by the simulator (a fresh uuid), pushed; -> its uuid.
  Result<std::string> sendRouterRequest(const std::string& path, const Json& data = Json::object(),
                                        const std::string& type = "Request");
  Result<std::vector<SimStatsEvent>> routerStats();
  Error dropRouter();
  // The fleet controls: every router connection dropped ({"dropped":N}), an outage of the
  // router for `seconds` ({"until":T}; 0 ends it), and the counters.
  Result<Json> dropAllRouters();
  Result<Json> refuseRouterFor(double seconds);
  Result<Json> counts();
  Error closeRouter(int code = 1000, const std::string& reason = "");
  Error answerPings(bool answer);
  // The next `times` router handshakes (0: all) are refused with this status and body.
  Error refuseRouter(int status, const std::string& body, int times = 0);
  Error reset();

 private:
  SimHarness() = default;
  static Result<std::unique_ptr<SimHarness>> startOnce(const std::string& scenarioJson);
  Result<SimHttpReply> callUrl(const std::string& method, const std::string& url,
                               const std::string& body, const SimHeaders& headers);
  Result<Json> control(const std::string& method, const std::string& path, const Json& body);
  Error controlOk(const std::string& method, const std::string& path, const Json& body);

  std::string dir_, caPath_;
  int httpsPort_ = 0, httpPort_ = 0, metrovaPort_ = 0;
  std::unique_ptr<Process> process_;
};

// A router message as the platform sends it, keys in the router's field order.
std::string routerMessage(const std::string& uuid, const std::string& type, const std::string& path,
                          const Json& data = Json::object(), int64_t expiresAt = 0,
                          const std::vector<std::string>& tries = {});

// The SHA-1 based identity that booter calls must carry for these credentials.
std::string simAgentId(const std::string& clientId, const std::string& clientSecret);

}  // namespace wdl::e2e
