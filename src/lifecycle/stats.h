// The agent's figures for the router: the statistics record, sent every five minutes and on
// request, and the ping answer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "pxclient/websocket.h"

namespace wdl::lifecycle {

struct StatsDeps {
  Clock* clock = nullptr;  // not null
  std::string agentId;
  std::string versionText;  // the full version text
  Clock::WallTime startTime;  // the process's start, its "last reset time"
  std::function<std::string()> hostname;          // empty when it cannot be read
  std::function<uint64_t()> memoryBytes;          // what the process holds from the system
  std::function<bool()> authOK;                   // the client holds a valid token
  std::function<bool()> debugEnabled;
  std::function<Error(const std::string&)> wsSendRaw;
};

inline constexpr std::chrono::seconds kFirstStatsDelay{60};
inline constexpr std::chrono::seconds kStatsPeriod{300};
inline constexpr int kLoggedStatsFailures = 3;

class Stats {
 public:
  explicit Stats(StatsDeps deps) : deps_(std::move(deps)) {}

  // A fresh record: every key with its type.
  Json prepStats() const;
  // identity, hostname, version, "client": "auth: true|false", local "time".
  Json pingInfo() const;
  // One "Stats" event over the router connection.
  Error SendStats() const;
  // Sleeps 60 s, then sends every 300 s while a token is held; logs at most three failures in
  // the life of the process. Returns as soon as `stop` is requested.
  void statsWorker(std::stop_token stop);
  // Runs statsWorker in the thread "wdl-stats" until this object goes away.
  void startWorker();

  void handlePingRequest(const pxclient::WSMessage& msg) const;
  void handleStatsRequest(const pxclient::WSMessage& msg) const;

 private:
  StatsDeps deps_;
  std::atomic<int> loggedFailures_{0};
  std::jthread worker_;  // last: stopped and joined before the rest goes
};

}  // namespace wdl::lifecycle
