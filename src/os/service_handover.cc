#include "os/service_handover.h"

#include <charconv>

#include "base/printf_format.h"

namespace wdl::os {

namespace {

using State = ServiceView::State;

constexpr long kUpgradeLimitMax = 86400;

int wholeSeconds(wdl::Clock::Duration d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

bool waitStopped(HandoverSystem& system, wdl::Clock& clock, const HandoverTimes& times) {
  const wdl::Clock::TimePoint deadline = clock.after(times.stopped);
  for (;;) {
    if (system.status().state == State::kStopped) return true;
    if (clock.now() >= deadline) return false;
    clock.sleep(times.poll);
  }
}

// Until the program that started the helper has ended and the service manager has seen it stop.
bool waitForTheOldProgram(HandoverSystem& system, wdl::Clock& clock, uint32_t pid,
                          const HandoverTimes& times) {
  system.waitForExit(pid, times.oldProgramExit);
  return waitStopped(system, clock, times);
}

// Empty when the new program came up in time, else why not. `pid`: its process, once seen.
std::string watchNewProgram(HandoverSystem& system, wdl::Clock& clock, const HandoverTimes& times,
                            uint32_t& pid) {
  const wdl::Clock::TimePoint deadline = clock.after(times.newProgram);
  bool running = false;
  for (;;) {
    const ServiceView s = system.status();
    if (s.state == State::kStopped) {
      return printf_format::sprintf("it stopped (exit code %d) before it was connected",
                                    s.exitCode);
    }
    if (s.pid != 0) pid = s.pid;
    running = s.state == State::kRunning;
    if (running && system.routerConnected(s.pid)) return "";
    if (clock.now() >= deadline) break;
    clock.sleep(times.poll);
  }
  const int limit = wholeSeconds(times.newProgram);
  return running ? printf_format::sprintf(
                       "it reported RUNNING but did not connect to the router within %ds", limit)
                 : printf_format::sprintf("it did not report RUNNING within %ds", limit);
}

}  // namespace

Result<std::chrono::seconds> upgradeLimitSetting(const std::optional<std::string>& value) {
  if (!value || value->empty()) return kUpgradeLimitDefault;
  long seconds = 0;
  const char* end = value->data() + value->size();
  auto [at, ec] = std::from_chars(value->data(), end, seconds);
  if (ec != std::errc() || at != end || seconds < 1 || seconds > kUpgradeLimitMax) {
    return Error::New(printf_format::sprintf("%s=%q is no whole number of seconds from 1 to %d",
                                             kUpgradeLimitVariable, *value,
                                             static_cast<int>(kUpgradeLimitMax)));
  }
  return std::chrono::seconds(seconds);
}

int restartHandover(HandoverSystem& system, wdl::Clock& clock, uint32_t pid,
                    const HandoverTimes& times) {
  if (!waitForTheOldProgram(system, clock, pid, times)) return kHandoverOldProgramStayed;
  return system.start() ? kHandoverOldProgramStayed : kHandoverDone;
}

int upgradeHandover(HandoverSystem& system, wdl::Clock& clock, uint32_t pid,
                    const std::string& live, const HandoverTimes& times) {
  if (!waitForTheOldProgram(system, clock, pid, times)) {
    // It still runs from the previous executable: its next start is on that one again.
    std::vector<std::string> notes = {printf_format::sprintf(
        "Self-upgrade abandoned: wendrel did not stop within %ds to hand over to %s",
        wholeSeconds(times.oldProgramExit + times.stopped), live)};
    if (Error err = system.restorePrevious()) {
      notes.push_back("Self-upgrade roll-back failed: " + err.message() +
                      "; the new program stays");
    }
    system.leaveNotes(notes);
    return kHandoverOldProgramStayed;
  }
  std::string why;
  if (Error err = system.start()) {
    why = "the service manager did not start it: " + err.message();
  } else {
    uint32_t newPid = 0;
    why = watchNewProgram(system, clock, times, newPid);
    if (why.empty()) return kHandoverDone;
    system.stop();
    // A service reports STOPPED before its process has ended, and the file of a running program
    // cannot be replaced.
    if (newPid != 0) system.waitForExit(newPid, times.stopped);
  }
  std::vector<std::string> notes = {printf_format::sprintf(
      "Self-upgrade failed: the new program %s did not come up: %s", live, why)};
  int status = kHandoverRolledBack;
  if (Error err = system.restorePrevious()) {
    notes.push_back("Self-upgrade roll-back failed: " + err.message() + "; the new program stays");
    status = kHandoverRollBackFailed;
  } else {
    notes.push_back(printf_format::sprintf(
        "Self-upgrade rolled back: the previous program is in place again (%s) and started", live));
  }
  system.leaveNotes(notes);
  if (Error err = system.start()) {
    // Read at the next start, whoever makes it.
    notes.push_back("The service manager did not start wendrel again: " + err.message());
    system.leaveNotes(notes);
    return kHandoverRollBackFailed;
  }
  return status;
}

}  // namespace wdl::os
