#include "lifecycle/stats.h"

#include "base/gofmt.h"
#include "base/local_time.h"
#include "base/log.h"
#include "lifecycle/router_handlers.h"
#include "lifecycle/self.h"
#include "pxclient/protocol.h"

namespace wdl::lifecycle {

namespace {

int64_t unixSeconds(Clock::WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string localTimeText(Clock::WallTime t) { return formatLocalTime(t, "2006-01-02 15:04:05"); }

}  // namespace

Json Stats::prepStats() const {
  const Clock::WallTime now = deps_.clock->wallNow();
  Json record = Json::object();
  record["name"] = "instance";
  record["identity"] = deps_.agentId;
  record["hostname"] = deps_.hostname();
  record["memory"] = static_cast<uint64_t>(deps_.memoryBytes() / 1024);
  record["version"] = pxclient::kProtocolVersion;
  record["revision"] = deps_.versionText;
  record["last reset time"] = unixSeconds(deps_.startTime);
  record["stat time"] = unixSeconds(now);
  record["service uptime"] = unixSeconds(now) - unixSeconds(deps_.startTime);
  record["machine uptime"] = 0.0;
  return record;
}

Json Stats::pingInfo() const {
  Json info = Json::object();
  info["identity"] = deps_.agentId;
  info["hostname"] = deps_.hostname();
  info["version"] = deps_.versionText;
  info["client"] = gofmt::sprintf("auth: %t", deps_.authOK());
  info["time"] = localTimeText(deps_.clock->wallNow());
  return info;
}

Error Stats::SendStats() const {
  Json record = prepStats();
  if (deps_.debugEnabled()) logf("Sending server stats: %+v", record);
  pxclient::WSMessage event;
  event.Type = "Stats";
  event.From = deps_.agentId;
  event.Version = pxclient::kProtocolVersion;
  event.Data = std::move(record);
  OrderedJson out = OrderedJson::object();
  out["event"] = pxclient::wsMessageJson(event);
  std::string text;
  try {
    text = out.dump();
  } catch (const std::exception& e) {  // invalid UTF-8 in a host name
    return Error::New(e.what());
  }
  return deps_.wsSendRaw(text);
}

void Stats::statsWorker(const std::function<bool()>& stopped) {
  Clock& clock = *deps_.clock;
  clock.sleep(kFirstStatsDelay);
  while (!stopped()) {
    if (deps_.authOK()) {
      if (Error err = SendStats(); err && loggedFailures_.load() < kLoggedStatsFailures) {
        logf("Error sending stats: %s", err);
        loggedFailures_.fetch_add(1);
      }
    }
    clock.sleep(kStatsPeriod);
  }
}

void Stats::handlePingRequest(const pxclient::WSMessage& msg) const {
  Json info = pingInfo();
  logf("WS: Responding to ping from %s with %+v", msg.From, info);
  (void)msg.Reply(successValue(OrderedJson(info)));
}

void Stats::handleStatsRequest(const pxclient::WSMessage& msg) const {
  Json record = prepStats();
  logf("WS: Responding to stats from %s with %+v", msg.From, record);
  (void)msg.Reply(successValue(OrderedJson(record)));
}

}  // namespace wdl::lifecycle
