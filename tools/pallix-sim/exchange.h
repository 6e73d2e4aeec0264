// One HTTP exchange as the simulator sees it: the request that came in and what to answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace wdl::sim {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string scheme;  // "https" or "http": the listener it arrived on
  bool metrovaHost = false;  // arrived on the Metrova host's listener (HTTPS)
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target up to the first '?', not decoded
  std::string query;   // after the first '?', not decoded
  Headers headers;     // arrival order, names as sent
  std::string body;
  bool websocketUpgrade = false;  // a WebSocket handshake (Upgrade: websocket)
  std::string peer;               // the connection's far end, "address:port"

  // Value of the first header of that name (case-insensitive); empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// How a body goes out (faults of the download service): the full length is announced, the body
// is written in pieces of `pieceBytes` with `pause` after each, and with `cutAt` the connection is
// dropped once that many bytes are out. The default writes it whole.
struct BodyDelivery {
  size_t pieceBytes = 0;  // 0: the whole body at once
  std::chrono::milliseconds pause{0};
  std::optional<size_t> cutAt;
  bool shaped() const { return pieceBytes != 0 || cutAt.has_value(); }
};

struct Response {
  unsigned status = 200;
  std::string reason;  // empty: the standard phrase of the status
  std::string contentType;
  std::string body;
  Headers headers;  // extra headers, added as given
  BodyDelivery delivery;
};

// text/plain with a trailing line feed added when missing: every refusal says what was wrong.
Response textResponse(unsigned status, std::string text);
Response jsonResponse(unsigned status, const Json& body);
Response emptyResponse(unsigned status);

// What the connection does with a handled request: answer after a delay, or drop the connection
// without answering.
struct Outcome {
  Response response;
  std::chrono::milliseconds delay{0};
  bool drop = false;
  uint64_t routerConnection = 0;  // non-zero: accept the WebSocket upgrade as this connection
};

// JSON text for the control API: invalid UTF-8 (a cut multi-byte character in an audit text) is
// replaced by U+FFFD instead of failing.
std::string dumpJson(const Json& value);

// An HTTP date (RFC 7231, always GMT).
std::string httpDate(std::chrono::system_clock::time_point t);

bool iequals(std::string_view a, std::string_view b);

}  // namespace wdl::sim
