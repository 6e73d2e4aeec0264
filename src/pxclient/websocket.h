// Router messages: the WSMessage record, its JSON form, replies, and the dispatch table that maps
// "Type Path" keys to handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"

namespace wdl::pxclient {

// Where a message's reply goes: the router channel that read it (tests put a fake here).
class WSReplier {
 public:
  virtual ~WSReplier() = default;
  // Writes one text message on the current router connection.
  virtual Error WSSendRaw(const std::string& message) = 0;
  // The agent's identity on the router, the "from" of replies.
  virtual std::string replyFrom() = 0;
  virtual Clock& replyClock() = 0;
  virtual Logger& replyLog() = 0;
};

// One router message. The JSON keys, in this order, are uuid, from, version, type, path, data,
// reply_to, expires_at and tries.
struct WSMessage {
  WSReplier* cl = nullptr;    // the channel that received it; replies go through it
  Clock::TimePoint recvAt{};  // when it was read
  std::string Uuid;
  std::string From;
  uint64_t Version = 0;
  std::string Type;            // "Request" or "Push" when dispatched
  std::string Path;            // "/agent_manager/ping"
  Json Data = Json::object();  // the payload; always an object
  std::string ReplyTo;
  int64_t ExpiresAt = 0;                          // Unix seconds; 0 or less: never expires
  std::optional<std::vector<std::string>> Tries;  // ids of earlier deliveries; null when absent

  // Sends the reply of a request: the result with the time taken, the request's uuid and
  // sender, as a "Result" message routed to "response". No retry.
  Error Reply(const OrderedJson& result) const;

  // True when ExpiresAt > 0 and `now` lies after that Unix second.
  bool expired(Clock::WallTime now) const;
};

// Decodes a message from its JSON text, as the platform's encoder writes it: unknown keys are
// ignored, null leaves a field empty, a value of the wrong type (a "data" that is a list, a
// negative version) is an error. `cl` and `recvAt` are left as they are.
Error decodeWSMessage(std::string_view text, WSMessage* msg);

// The message as JSON with every key, in field order (tries null when absent).
OrderedJson wsMessageJson(const WSMessage& msg);

// The acknowledgement of a message: {"ack":"<uuid>"}.
std::string wsAckText(const std::string& uuid);

// A handler of one kind of router message. It runs in a thread of its own.
using WSHandler = std::function<void(const WSMessage&)>;

// The dispatch table: "Type Path" (as in "Request /instance_services/reboot") -> handler.
// Filled during initialisation, before the router connection starts; only read afterwards.
using WSDispatch = std::map<std::string, WSHandler>;

inline std::string wsDispatchKey(std::string_view type, std::string_view path) {
  std::string key(type);
  key += ' ';
  key += path;
  return key;
}

}  // namespace wdl::pxclient
