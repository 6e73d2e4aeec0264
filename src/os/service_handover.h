// The steps of the short-lived helper that restarts the Windows service, or restarts it on a new
// executable and puts the previous one back when the new program does not come up (roll-back).
// They run over a small view of the service manager and the executable's files, so that the
// same steps drive the real manager (os/windows/service_handover.cc) and, in tests, a scripted
// one in virtual time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace wdl::os {

// The environment variable that sets how long a new program has to report RUNNING and connect
// to the router before it is rolled back, in whole seconds (kUpgradeLimitDefault when unset).
inline constexpr char kUpgradeLimitVariable[] = "WDL_UPGRADE_LIMIT_SECONDS";
inline constexpr std::chrono::seconds kUpgradeLimitDefault{120};

// The limit that `value` of kUpgradeLimitVariable sets: the default when it is unset or empty,
// an error when it is no whole number of seconds from 1 to 86400.
Result<std::chrono::seconds> upgradeLimitSetting(const std::optional<std::string>& value);

// The service as the helper sees it.
struct ServiceView {
  enum class State { kStopped, kStartPending, kRunning, kStopPending, kUnknown };
  State state = State::kUnknown;
  int exitCode = 0;  // once stopped: the service's own exit code, or the system's error code
  uint32_t pid = 0;  // of its process while it has one
};

class HandoverSystem {
 public:
  virtual ~HandoverSystem() = default;
  virtual ServiceView status() = 0;
  // Asks the service manager to start the service. A start that outlasts the manager's own wait
  // is no error: the helper watches how it goes on.
  virtual Error start() = 0;
  // Stops the service, ending its process when it does not stop in time.
  virtual void stop() = 0;
  // Waits until the process `pid` has ended, at most `limit`.
  virtual void waitForExit(uint32_t pid, wdl::Clock::Duration limit) = 0;
  // Whether the service process `pid` has said that its router connection is open.
  virtual bool routerConnected(uint32_t pid) = 0;
  // Puts the previous executable back in place of the new one.
  virtual Error restorePrevious() = 0;
  // Leaves the lines that the program started next logs (replacing any left before).
  virtual void leaveNotes(const std::vector<std::string>& notes) = 0;
};

struct HandoverTimes {
  // The old program's termination flushes its audit entries first.
  wdl::Clock::Duration oldProgramExit = std::chrono::seconds(300);
  // From its exit to the manager's STOPPED.
  wdl::Clock::Duration stopped = std::chrono::seconds(30);
  // For the new program to report RUNNING and connect to the router.
  wdl::Clock::Duration newProgram = kUpgradeLimitDefault;
  wdl::Clock::Duration poll = std::chrono::milliseconds(500);
};

// Exit statuses of the helper.
enum HandoverStatus : int {
  kHandoverDone = 0,              // restarted; for an upgrade, the new program came up
  kHandoverOldProgramStayed = 1,  // the program `pid` did not stop, or the restart was refused
  kHandoverRolledBack = 2,        // the previous program is in place again and started
  kHandoverRollBackFailed = 3,    // the previous program could not be put back or started
};

// Waits until the program `pid` has stopped, then starts the service again.
int restartHandover(HandoverSystem& system, wdl::Clock& clock, uint32_t pid,
                    const HandoverTimes& times);

// The program `pid` has put the new executable at `live` and is stopping: waits until it has
// stopped, starts the service on the new program and watches it; when it stops, or has not
// reported RUNNING and connected to the router within times.newProgram, stops it, puts the
// previous executable back, leaves notes that say so and starts the service again. When the old
// program does not stop, the previous executable is put back for its next start.
int upgradeHandover(HandoverSystem& system, wdl::Clock& clock, uint32_t pid,
                    const std::string& live, const HandoverTimes& times);

}  // namespace wdl::os
