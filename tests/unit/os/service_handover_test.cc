// The service hand-over's steps against a scripted service manager in virtual time: the old
// program stops, the new one comes up or is rolled back (stopped, the previous executable put
// back, notes left, the service started again), and what each way out leaves behind.
#include "os/service_handover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

namespace wdl::os {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using State = ServiceView::State;

// How the program of one start behaves, in time since that start.
struct Behaviour {
  std::optional<Clock::Duration> runningAfter;    // reports RUNNING
  std::optional<Clock::Duration> connectedAfter;  // its router connection opens
  std::optional<Clock::Duration> stopsAfter;      // ends by itself
  int exitCode = 0;
};

class ScriptedManager : public HandoverSystem {
 public:
  explicit ScriptedManager(FakeClock& clock) : clock_(clock), t0_(clock.now()) {}

  // The old program ends this long after the helper started.
  std::optional<Clock::Duration> oldProgramEnds = 2s;
  // A new program's process ends this long after it reported STOPPED; until then its file is in
  // use.
  Clock::Duration processLingers = 0s;
  std::vector<Behaviour> starts;  // one for each start, in order
  Error startError, restoreError;
  std::vector<std::string> events, notes;

  ServiceView status() override {
    if (!started_) {
      const bool ended = oldProgramEnds && clock_.now() >= t0_ + *oldProgramEnds;
      return {ended ? State::kStopped : State::kRunning, 0, ended ? 0u : 100u};
    }
    if (stopped_) return {State::kStopped, stoppedCode_, 0};
    const Behaviour& b = current();
    const Clock::Duration since = clock_.now() - startedAt_;
    if (b.stopsAfter && since >= *b.stopsAfter) return {State::kStopped, b.exitCode, 0};
    const bool running = b.runningAfter && since >= *b.runningAfter;
    return {running ? State::kRunning : State::kStartPending, 0, pid()};
  }
  Error start() override {
    events.push_back("start");
    if (startError) return startError;
    started_ = true;
    stopped_ = false;
    ++index_;
    startedAt_ = clock_.now();
    return Error();
  }
  void stop() override {
    events.push_back("stop");
    const ServiceView before = status();
    stoppedCode_ = before.state == State::kStopped ? before.exitCode : 0;
    if (before.state != State::kStopped) stoppedAt_ = clock_.now();
    stopped_ = true;
  }
  void waitForExit(uint32_t pid, Clock::Duration limit) override {
    std::optional<Clock::TimePoint> ends;
    if (pid == 100u) {
      if (oldProgramEnds) ends = t0_ + *oldProgramEnds;
    } else {
      EXPECT_EQ(pid, this->pid());
      ends = processEnd();
    }
    const Clock::TimePoint end =
        ends ? std::min(*ends, clock_.now() + limit) : clock_.now() + limit;
    if (end > clock_.now()) clock_.sleep(end - clock_.now());
  }
  bool routerConnected(uint32_t pid) override {
    const Behaviour& b = current();
    return pid == this->pid() && b.connectedAfter && clock_.now() - startedAt_ >= *b.connectedAfter;
  }
  Error restorePrevious() override {
    events.push_back("restore");
    const std::optional<Clock::TimePoint> end = processEnd();
    if (!end || clock_.now() < *end) return Error::New("MoveFileEx: the file is in use");
    return restoreError;
  }
  void leaveNotes(const std::vector<std::string>& lines) override {
    events.push_back("notes");
    notes = lines;
  }

  Clock::Duration elapsed() const { return clock_.now() - t0_; }

 private:
  const Behaviour& current() const { return starts.at(static_cast<size_t>(index_ - 1)); }
  // When the process of the program started last ends, if it does.
  std::optional<Clock::TimePoint> processEnd() const {
    if (index_ == 0) return clock_.now();
    std::optional<Clock::TimePoint> stoppedAt;
    if (stopped_) stoppedAt = stoppedAt_;
    if (current().stopsAfter) {
      const Clock::TimePoint ended = startedAt_ + *current().stopsAfter;
      stoppedAt = stoppedAt ? std::min(*stoppedAt, ended) : ended;
    }
    if (!stoppedAt) return std::nullopt;
    return *stoppedAt + processLingers;
  }
  uint32_t pid() const { return 200u + static_cast<uint32_t>(index_); }

  FakeClock& clock_;
  const Clock::TimePoint t0_;
  bool started_ = false, stopped_ = false;
  int index_ = 0, stoppedCode_ = 0;
  Clock::TimePoint startedAt_, stoppedAt_;
};

const Behaviour kComesUp{1s, 3s, std::nullopt, 0};
constexpr char kLive[] = "C:\\Pallix\\wendrel.exe";

TEST(ServiceHandoverTest, NewProgramThatComesUpStaysAndOneThatDoesNotIsRolledBack) {
  struct Case {
    const char* name;
    Behaviour newProgram;
    Clock::Duration limit;
    int status;
    const char* why;             // empty: no roll-back
    Clock::Duration endsWithin;  // of the helper's start
  } cases[] = {
      {"comes up", {2s, 5s, std::nullopt, 0}, 120s, kHandoverDone, "", 8s},
      {"comes up just in time", {10s, 119s, std::nullopt, 0}, 120s, kHandoverDone, "", 123s},
      {"ends at once",
       {std::nullopt, std::nullopt, 1s, 3},
       120s,
       kHandoverRolledBack,
       "it stopped (exit code 3) before it was connected",
       5s},
      {"ends after RUNNING",
       {1s, std::nullopt, 20s, 1},
       120s,
       kHandoverRolledBack,
       "it stopped (exit code 1) before it was connected",
       24s},
      {"never connects",
       {1s, std::nullopt, std::nullopt, 0},
       120s,
       kHandoverRolledBack,
       "it reported RUNNING but did not connect to the router within 120s",
       124s},
      {"never RUNNING, shortened limit",
       {std::nullopt, 2s, std::nullopt, 0},
       15s,
       kHandoverRolledBack,
       "it did not report RUNNING within 15s",
       19s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ScriptedManager manager(clock);
    manager.starts = {c.newProgram, kComesUp};
    manager.processLingers = 2s;  // its file is replaced only once it has ended
    HandoverTimes times;
    times.newProgram = c.limit;
    EXPECT_EQ(upgradeHandover(manager, clock, 100, kLive, times), c.status);
    EXPECT_LE(manager.elapsed(), c.endsWithin);
    if (std::string(c.why).empty()) {
      EXPECT_THAT(manager.events, ElementsAre("start"));
      EXPECT_TRUE(manager.notes.empty());
      continue;
    }
    EXPECT_GE(manager.elapsed(), c.endsWithin - 4s);
    EXPECT_THAT(manager.events, ElementsAre("start", "stop", "restore", "notes", "start"));
    EXPECT_THAT(manager.notes,
                ElementsAre(std::string("Self-upgrade failed: the new program ") + kLive +
                                " did not come up: " + c.why,
                            std::string("Self-upgrade rolled back: the previous program is in "
                                        "place again (") +
                                kLive + ") and started"));
  }
}

TEST(ServiceHandoverTest, NothingStartsBeforeTheOldProgramHasStopped) {
  FakeClock clock;
  ScriptedManager manager(clock);
  manager.oldProgramEnds = 200s;  // a long final flush
  manager.starts = {kComesUp};
  EXPECT_EQ(upgradeHandover(manager, clock, 100, kLive, HandoverTimes{}), kHandoverDone);
  EXPECT_GE(manager.elapsed(), 200s);

  // One that never stops keeps running from the previous file, which is its file again.
  FakeClock clock2;
  ScriptedManager stays(clock2);
  stays.oldProgramEnds.reset();
  EXPECT_EQ(upgradeHandover(stays, clock2, 100, kLive, HandoverTimes{}), kHandoverOldProgramStayed);
  EXPECT_THAT(stays.events, ElementsAre("restore", "notes"));
  EXPECT_THAT(stays.notes,
              ElementsAre(std::string("Self-upgrade abandoned: wendrel did not stop within 330s "
                                      "to hand over to ") +
                          kLive));
  FakeClock clock3;
  ScriptedManager restart(clock3);
  restart.oldProgramEnds.reset();
  EXPECT_EQ(restartHandover(restart, clock3, 100, HandoverTimes{}), kHandoverOldProgramStayed);
  EXPECT_TRUE(restart.events.empty());
}

TEST(ServiceHandoverTest, RefusedStartsAndAFailedRollBackAreLeftInTheNotes) {
  {
    FakeClock clock;
    ScriptedManager manager(clock);
    manager.startError = Error::New("access denied");
    EXPECT_EQ(upgradeHandover(manager, clock, 100, kLive, HandoverTimes{}),
              kHandoverRollBackFailed);
    EXPECT_THAT(manager.events, ElementsAre("start", "restore", "notes", "start", "notes"));
    ASSERT_EQ(manager.notes.size(), 3u);
    EXPECT_THAT(manager.notes[0],
                HasSubstr("did not come up: the service manager did not start it: access denied"));
    EXPECT_EQ(manager.notes[2], "The service manager did not start wendrel again: access denied");
  }
  {
    FakeClock clock;
    ScriptedManager manager(clock);
    manager.starts = {{std::nullopt, std::nullopt, 1s, 3}, kComesUp};
    manager.restoreError = Error::New("MoveFileEx wendrel.exe.old: access is denied");
    EXPECT_EQ(upgradeHandover(manager, clock, 100, kLive, HandoverTimes{}),
              kHandoverRollBackFailed);
    ASSERT_EQ(manager.notes.size(), 2u);
    EXPECT_EQ(manager.notes[1],
              "Self-upgrade roll-back failed: MoveFileEx wendrel.exe.old: access is denied; the "
              "new program stays");
    EXPECT_EQ(manager.events.back(), "start");  // the service is not left stopped
  }
}

TEST(ServiceHandoverTest, RestartStartsTheServiceOnceTheOldProgramHasStopped) {
  FakeClock clock;
  ScriptedManager manager(clock);
  manager.starts = {kComesUp};
  EXPECT_EQ(restartHandover(manager, clock, 100, HandoverTimes{}), kHandoverDone);
  EXPECT_THAT(manager.events, ElementsAre("start"));
  EXPECT_GE(manager.elapsed(), 2s);
}

TEST(ServiceHandoverTest, UpgradeLimitSetting) {
  EXPECT_EQ(*upgradeLimitSetting(std::nullopt), 120s);
  EXPECT_EQ(*upgradeLimitSetting(""), 120s);
  EXPECT_EQ(*upgradeLimitSetting("20"), 20s);
  for (const char* bad : {"0", "-5", "20s", " 20", "86401", "1e3"}) {
    Result<std::chrono::seconds> limit = upgradeLimitSetting(std::string(bad));
    ASSERT_FALSE(limit.ok()) << bad;
    EXPECT_EQ(limit.error().message(), std::string("WDL_UPGRADE_LIMIT_SECONDS=\"") + bad +
                                           "\" is no whole number of seconds from 1 to 86400");
  }
}

}  // namespace
}  // namespace wdl::os
