// Everything the simulator remembers. One mutex guards all of it (Sim::mu_, see sim.h): every
// endpoint handler runs with that mutex held for its whole run and never blocks while holding it;
// reading requests, delays, writing answers and WebSocket frames all happen outside it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "exchange.h"
#include "local_runs_state.h"
#include "scenario.h"

namespace wdl::sim {

using TimePoint = Clock::WallTime;  // the simulator shows and sends dates only

struct IssuedToken {
  uint64_t seq = 0;   // 1 for the first token issued; shown instead of the value
  std::string value;  // the bearer token; never shown by the control API
  std::string clientId;
  TimePoint expires;
  bool revoked = false;
};

// One request as received. The bearer token and the client secret are shown hidden; `token`
// says which issued token was presented and whether it was accepted.
struct RecordedRequest {
  uint64_t seq = 0;
  TimePoint time;
  std::string scheme, method, path, query;
  Headers headers;
  std::string body;      // at most kRecordedBodyLimit bytes
  size_t bodyBytes = 0;  // the full length received
  std::string token;     // "none", "unknown", "#3", "#3 expired", "#3 revoked"
  int status = 0;        // the status answered; 0 while in flight, -1 when dropped
  std::string fault;     // "fault #N" when a fault answered it
  std::string peer;      // "address:port" of the connection it came on
};
inline constexpr size_t kRecordedBodyLimit = 256 * 1024;
inline constexpr size_t kRecordedRequestLimit = 20000;

// A fault injected through the control API: matching requests get this answer instead of the
// endpoint's, or are delayed first, or lose their connection.
struct Fault {
  uint64_t id = 0;
  std::string method;  // empty: any method
  std::string path;
  bool prefix = false;       // match every path that begins with `path`
  std::string bodyContains;  // when set, match only requests whose body holds this text
  std::optional<unsigned> status;
  std::string reason, body, contentType;
  Headers headers;
  std::chrono::milliseconds delay{0};
  bool drop = false;
  // When below 1, only that share of the matching requests is hit, drawn at random; without a
  // status and without drop, a hit is a 503 or a dropped connection, half and half.
  double fraction = 1.0;
  int64_t remaining = -1;  // hits left; -1 for no limit
  uint64_t hits = 0;
};

// A file of the download service, served to a GET whose query is exactly `query`; while
// `faultsLeft` is not 0 (-1: no limit), its body goes out as `faultDelivery` says.
struct DownloadFile {
  std::string query;
  std::string body;
  BodyDelivery faultDelivery;
  int64_t faultsLeft = 0;
};

struct AuditRecord {
  uint64_t id = 0;
  std::string auditeeHref;
  std::string summary;
  std::string text;       // rebuilt from the create detail and every accepted append
  std::string notify;     // the last "notify" value received
  uint64_t requests = 0;  // create and append requests for this entry, refused ones included
  uint64_t appends = 0;   // accepted appends
  uint64_t refused = 0;   // appends refused for a wrong offset
};

struct StateRecord {
  TimePoint time;
  std::string agentId, state;
  std::optional<std::string> kind;
};

// A booter declaration or a scheduler request: its decoded form fields in order.
struct CallRecord {
  TimePoint time;
  std::string kind;  // "declare", "recipe", "scrivlet"
  std::vector<std::pair<std::string, std::string>> fields;
};

// How the token endpoint answers, set through the control API.
struct OauthSettings {
  // "normal", "invalid_credentials" (400), "unauthorized" (401 with a body),
  // "unauthorized_empty" (401 without), "html" (200 text/html), "incomplete" (200 JSON without
  // router_url), "redirect" (a normal token whose api_url names the other host name).
  std::string mode = "normal";
  int64_t remaining = -1;  // answers left in this mode, then back to "normal"; -1 for no limit
  std::string apiUrl;      // overrides "api_url" when set
  std::string routerUrl;   // overrides "router_url" when set
  int tokenLifetime = 0;   // seconds
  int64_t dateOffset = 0;  // seconds added to the Date header of token replies (clock skew)
};

// A live router connection, as far as the rest of the simulator needs it. Thread-safe: each call
// is posted to the connection's own strand.
class RouterPeer {
 public:
  virtual ~RouterPeer() = default;
  virtual void send(std::string text) = 0;
  virtual void drop() = 0;  // close the TCP connection without a close frame
  virtual void close(uint16_t code, std::string reason) = 0;  // WebSocket close frame
};

struct RouterConnection {
  uint64_t id = 0;
  std::string scheme;
  TimePoint openedAt;
  std::optional<TimePoint> closedAt;
  std::string closeReason;
  Headers handshake;  // as received, Authorization hidden
  uint64_t pings = 0;
  std::weak_ptr<RouterPeer> peer;
};

// A text frame in either direction. kind: "ack", "reply" (an event with routing_keys), "stats"
// (a statistics event), "other" for anything else the agent sent, "binary", "pushed".
struct RouterFrame {
  uint64_t seq = 0;
  uint64_t conn = 0;
  TimePoint time;
  std::string kind;
  std::string text;
};

// What the time-series push endpoints received for one identifier (host/plugin.../type...).
struct MetrovaSeries {
  struct Sample {
    double time = 0;  // 0 for "N"
    std::optional<double> interval;
    std::vector<double> values;  // NaN for "U"
  };
  std::deque<Sample> samples;  // the newest kMetrovaSamplesKept
  uint64_t received = 0;       // samples ever received
};
inline constexpr size_t kMetrovaSamplesKept = 100;

// Counters for measuring a fleet; unlike the records above they keep everything.
struct FleetCounters {
  struct Connects {
    uint64_t accepted = 0;  // router handshakes answered 101
    uint64_t refused = 0;   // refused by an outage
  };
  std::map<std::string, uint64_t> requests;      // by endpointKey (routes.h)
  std::map<std::string, uint64_t> routerFrames;  // frames the agents sent, by kind
  uint64_t routerPings = 0;
  std::map<int64_t, Connects> connects;  // by Unix second
  std::vector<TimePoint> tokenIssues;
};

struct State {
  explicit State(Scenario sc) : scenario(std::move(sc)) {}

  const Scenario scenario;  // as loaded; reset goes back to it
  Hosts hosts;              // our own host:port names; set before serving, read-only after

  // Current platform data (the scenario, changed by the agent and the control API).
  Json instance;
  std::optional<Json> bootBundle, decommissionBundle;
  // Fetches of the boot bundle still to be answered with every input unready.
  int bootUnreadyFetches = 0;
  std::map<std::string, MetadataAnswer> metadata;
  std::map<std::string, std::vector<std::string>> tags;  // href -> tags in insertion order

  std::vector<IssuedToken> tokens;
  OauthSettings oauth;
  std::vector<RecordedRequest> requests;
  uint64_t nextRequestSeq = 1;
  uint64_t droppedRequestRecords = 0;
  std::vector<Fault> faults;
  uint64_t nextFaultId = 1;
  std::map<std::string, DownloadFile> downloads;  // path -> file; kept across resets
  std::map<uint64_t, AuditRecord> audit;
  uint64_t nextAuditId = 1;
  std::vector<StateRecord> states;
  std::vector<CallRecord> calls;
  std::map<uint64_t, RouterConnection> routerConns;
  uint64_t nextRouterConn = 1;
  std::vector<RouterFrame> routerFrames;
  uint64_t nextRouterFrame = 1;
  std::map<std::string, MetrovaSeries> metrova;  // by identifier
  std::vector<std::string> metrovaRejected;      // the newest lines refused, with the reason
  LocalBundles localBundles;
  KeepAliveService keepAlive;
  FleetCounters fleet;
  std::optional<TimePoint> routerRefusedUntil;  // handshakes are refused until then
  // Written under the mutex, read lock-free by the connections' write paths.
  std::atomic<bool> answerPings{true};

  std::mt19937_64 rng{std::random_device{}()};

  // Puts the platform data and every record back to the scenario's start (tokens stay valid).
  void reset();
};

// Seconds since the Unix epoch, with fractions: the control API's time format.
double unixSeconds(TimePoint t);

}  // namespace wdl::sim
