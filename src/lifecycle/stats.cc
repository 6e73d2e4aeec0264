#include "lifecycle/stats.h"

#include "base/local_time.h"
#include "base/log.h"
#include "base/printf_format.h"
#include "base/thread_name.h"
#include "lifecycle/router_handlers.h"
#include "lifecycle/self.h"
#include "pxclient/protocol.h"

namespace wdl::lifecycle {

namespace {

// Rounds towards the past, also before the epoch: half a second before it gives -1, where a plain
// cast would give 0.
int64_t unixSeconds(Clock::WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string localTimeText(Clock::WallTime t) { return formatLocalTime(t, "2006-01-02 15:04:05"); }

// The record for the log as its typed values print: the integers as integers, not as the float
// form that numbers decoded from JSON take ("last reset time:1700000000", not 1.7e+09).
printf_format::Value loggedRecord(const Json& record) {
  printf_format::Value v;
  v.kind = printf_format::Value::Kind::Map;
  v.typeName = "map[string]interface {}";
  for (const auto& [key, value] : record.items()) {
    v.items.emplace_back(key);
    if (value.is_number_unsigned()) {
      v.items.emplace_back(value.get<uint64_t>());
    } else if (value.is_number_integer()) {
      v.items.emplace_back(value.get<int64_t>());
    } else {
      v.items.emplace_back(value);
    }
  }
  return v;
}

}  // namespace

Json Stats::prepStats() const {
  // Read once, so that "stat time" and "service uptime" describe the same moment.
  const Clock::WallTime now = deps_.clock->wallNow();
  Json record = Json::object();
  record["name"] = "instance";
  record["identity"] = deps_.agentId;
  record["hostname"] = deps_.hostname();
  // Whole KiB, rounded down: 1048575 bytes gives 1023.
  record["memory"] = static_cast<uint64_t>(deps_.memoryBytes() / 1024);
  record["version"] = pxclient::kProtocolVersion;
  record["revision"] = deps_.versionText;
  record["last reset time"] = unixSeconds(deps_.startTime);
  record["stat time"] = unixSeconds(now);
  // Both ends are cut to seconds before the subtraction, so the value equals "stat time" minus
  // "last reset time" exactly as sent: from 10.9 s to 12.1 s gives 2.
  record["service uptime"] = unixSeconds(now) - unixSeconds(deps_.startTime);
  record["machine uptime"] = 0.0;
  return record;
}

Json Stats::pingInfo() const {
  Json info = Json::object();
  info["identity"] = deps_.agentId;
  info["hostname"] = deps_.hostname();
  info["version"] = deps_.versionText;
  info["client"] = printf_format::sprintf("auth: %t", deps_.authOK());
  info["time"] = localTimeText(deps_.clock->wallNow());
  return info;
}

Error Stats::SendStats() const {
  Json record = prepStats();
  if (deps_.debugEnabled()) logf("Sending server stats: %+v", loggedRecord(record));
  pxclient::WSMessage event;
  event.Type = "Stats";
  event.From = deps_.agentId;
  event.Version = pxclient::kProtocolVersion;
  event.Data = std::move(record);
  OrderedJson out = OrderedJson::object();
  out["event"] = pxclient::wsMessageJson(event);
  // Invalid UTF-8 (a host name) is replaced rather than refused, as in every other message.
  return deps_.wsSendRaw(marshalJson(out));
}

void Stats::statsWorker(std::stop_token stop) {
  Clock& clock = *deps_.clock;
  if (!clock.waitFor(kFirstStatsDelay, stop)) return;
  // Sends right after the first delay and then waits, so rounds fall at about 60 s, 360 s and 660
  // s. A round without a token is skipped, and the next try comes a full period later.
  do {
    if (deps_.authOK()) {
      // SendStats runs in the initializer, so sending goes on after the log allowance is used up;
      // only the log lines stop. A successful send does not reset the count.
      if (Error err = SendStats(); err && loggedFailures_.load() < kLoggedStatsFailures) {
        logf("Error sending stats: %s", err);
        loggedFailures_.fetch_add(1);
      }
    }
  } while (clock.waitFor(kStatsPeriod, stop));
}

void Stats::startWorker() {
  // The thread works through a raw `this`, so the object must stay at its address while the worker
  // runs. The token comes from the jthread itself, which is how its destructor can end the wait.
  worker_ = std::jthread([this](std::stop_token stop) {
    setThreadName("wdl-stats");
    statsWorker(stop);
  });
}

void Stats::handlePingRequest(const pxclient::WSMessage& msg) const {
  Json info = pingInfo();
  logf("WS: Responding to ping from %s with %+v", msg.From, info);
  (void)msg.Reply(successValue(OrderedJson(info)));  // a dead connection: the read loop sees it
}

void Stats::handleStatsRequest(const pxclient::WSMessage& msg) const {
  Json record = prepStats();
  logf("WS: Responding to stats from %s with %+v", msg.From, loggedRecord(record));
  (void)msg.Reply(successValue(OrderedJson(record)));  // as above
}

}  // namespace wdl::lifecycle
