#include "lifecycle/lifecycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/eventually.h"
#include "support/log_capture.h"
#include "unit/lifecycle/lifecycle_fakes.h"

namespace wdl::lifecycle {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<Clock::Duration> secs(std::initializer_list<int> values) {
  std::vector<Clock::Duration> out;
  for (int v : values) out.push_back(seconds(v));
  return out;
}

using wdl::testing::eventually;

class LifecycleMachineTest : public ::testing::Test {
 protected:
  wdl::testing::LogCapture log;
  LifecycleWorld world;
};

TEST_F(LifecycleMachineTest, SuccessfulBootRecordsAndReportsOperational) {
  world.fetch = [](const std::string&) { return bundleOf(true); };
  Lifecycle lc(world.deps());
  // Returns once the boot has reached its outcome, so the fields can be read directly afterwards.
  lc.doBootBundle();

  EXPECT_EQ(world.state, 1);
  EXPECT_EQ(world.saves, 1);
  EXPECT_THAT(world.reports, ElementsAre("booting", "operational"));
  ASSERT_EQ(world.enqueued.size(), 1u);
  // The flag marks the bundle as the boot bundle; decommission passes false.
  EXPECT_TRUE(world.enqueued[0].second);
  ASSERT_EQ(world.entries.size(), 1u);
  EXPECT_THAT(world.entries[0]->summaries(), ElementsAre("Preparing boot bundle", "Boot bundle ready"));
  // No pause at all: with inputs ready and calls succeeding, neither the input wait nor the
  // back-off comes into play.
  EXPECT_TRUE(world.clock.sleeps().empty());
}

TEST_F(LifecycleMachineTest, MissingInputsAreWaitedForWithGrowingSleepsAndSparseMessages) {
  int fetches = 0;
  // Inputs arrive on the seventh fetch: checks at 0, 20, 60, 120, 200, 300 and 420 s.
  world.fetch = [&](const std::string&) { return bundleOf(++fetches >= 7); };
  Lifecycle lc(world.deps());
  lc.doBootBundle();

  // Each pause is 20 s longer than the one before.
  EXPECT_EQ(world.clock.sleeps(), secs({20, 40, 60, 80, 100, 120}));
  // The wait adds to one audit entry instead of opening a new one at each check.
  ASSERT_EQ(world.entries.size(), 1u);
  const std::string waiting =
      "Waiting for the following missing inputs which are used by 'setup: [DB]'";
  // Messages at 0, 120 and 300 s: never two within 120 s.
  EXPECT_EQ(world.entries[0]->text(), waiting + waiting + waiting);
  // The check at 200 s says nothing, as it comes 80 s after the message at 120 s; the one at 300 s
  // is 180 s later and speaks again. At 420 s the inputs are there.
  EXPECT_EQ(log.count("Waiting for missing inputs\n"), 3u);
  EXPECT_EQ(world.entries[0]->summary(), "Boot bundle ready");
  EXPECT_EQ(world.state, 1);
  EXPECT_THAT(world.reports, ElementsAre("booting", "operational"));
}

// Running out of time for inputs is final: one audit entry, nothing enqueued, and no second boot
// attempt.
TEST_F(LifecycleMachineTest, InputsMissingAfterFortyFiveMinutesStrandWithoutRetry) {
  world.fetch = [](const std::string&) { return bundleOf(false); };
  Lifecycle lc(world.deps());
  const Clock::TimePoint start = world.clock.now();
  lc.doBootBundle();

  // The first check at or after 2700 s falls at 2720 s.
  EXPECT_EQ(world.clock.now() - start, seconds(2720));
  ASSERT_EQ(world.entries.size(), 1u);
  EXPECT_EQ(world.entries[0]->summary(), "Failed to retrive missing inputs");
  EXPECT_TRUE(log.contains("Failed to retrieve missing inputs"));
  EXPECT_TRUE(world.enqueued.empty());
  EXPECT_EQ(world.state, 2);
  EXPECT_THAT(world.reports, ElementsAre("booting", "stranded"));
}

// The kind of error decides about a retry. A script that failed would have had its effects
// already, so it strands after one run, while other errors are tried fifteen times before the same
// outcome.
TEST_F(LifecycleMachineTest, BootOutcomes) {
  struct Case {
    const char* name;
    Error runResult;
    size_t attempts;
    int state;
  } cases[] = {
      {"script failure strands at once", exec::execBundleScriptError, 1, 2},
      {"other failure is retried fifteen times", Error::New("download failed"), 15, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own world, since the attempts are counted from its list of enqueued
    // bundles.
    LifecycleWorld w;
    w.fetch = [](const std::string&) { return bundleOf(true); };
    w.run = [&](auto&, bool) { return c.runResult; };
    Lifecycle lc(w.deps());
    lc.doBootBundle();
    EXPECT_EQ(w.enqueued.size(), c.attempts);
    EXPECT_EQ(w.state, c.state);
    EXPECT_EQ(w.reports.back(), "stranded");
  }
}

TEST_F(LifecycleMachineTest, UnfetchableBootBundleStrandsAfterTheBackOff) {
  world.fetch = [](const std::string&) -> Result<exec::ExecutableBundle> {
    return Error::New("Get boot bundle failed: 500 Internal Server Error");
  };
  // The booting report fails twice as well: 1 s and 2 s before the boot attempts.
  world.reportResult = [](const std::string& r) {
    // Failing the booting report must not stop the boot, and the stranded report at the end still
    // succeeds.
    return r == "booting" ? Error::New("down") : Error();
  };
  Lifecycle lc(world.deps());
  lc.doBootBundle();

  EXPECT_EQ(world.fetches.size(), 15u);
  // The first two pauses belong to the booting report. The other fifteen follow the fifteen failed
  // fetches: 1 s doubling to 32 s, then nine at the limit of 60 s.
  EXPECT_EQ(world.clock.sleeps(),
            secs({1, 2, 1, 2, 4, 8, 16, 32, 60, 60, 60, 60, 60, 60, 60, 60, 60}));
  EXPECT_EQ(world.entries.back()->summary(), "Error fetching boot bundle");
  EXPECT_EQ(log.count("Error fetching boot bundle: Get boot bundle failed"), 15u);
  EXPECT_EQ(world.state, 2);
}

TEST_F(LifecycleMachineTest, TerminationDuringBootSavesAndReportsNothingMore) {
  auto signals = std::make_shared<Channel<int>>(1);
  // Filled in after construction, because the run function needs the Lifecycle and has to be set
  // on the world earlier.
  Lifecycle* lcp = nullptr;
  world.fetch = [](const std::string&) { return bundleOf(true); };
  world.run = [&](auto&, bool) {
    (void)signals->send(kSignalTerminate);
    // The bundle does not finish before the handler has noted the signal, so the boot path is sure
    // to see it although the run succeeds.
    eventually([&] { return lcp->sigtermReceived().load(); });
    return Error();
  };
  Lifecycle lc(world.deps());
  lcp = &lc;
  lc.setupShutdownSignal(signals);
  lc.doBootBundle();

  EXPECT_THAT(world.reportsSoFar(), ElementsAre("booting"));
  // The successful run is not recorded as operational: state stays 0 and no final report follows.
  EXPECT_EQ(world.state, 0);
  // The handler finishes on its own thread, possibly after doBootBundle has returned.
  EXPECT_TRUE(eventually([&] { return world.eventsSoFar().size() == 4; }));
  // With no operational or stranded state there is no decommission, so its keep-alive notice is
  // absent and just the closing steps remain.
  EXPECT_THAT(world.eventsSoFar(), ElementsAre("scripts", "monitoring", "flush", "exit 0"));
  EXPECT_TRUE(log.contains(
      "Skipping running decommission scripts, as we didn't reach an operational or stranded "
      "state."));
  EXPECT_GE(world.saves, 2);  // the handler's save, then the boot path's
}

// A stranded instance that the platform holds as decommissioning is first reported as booting and
// then as stranded. An operational one is reported directly even then.
TEST_F(LifecycleMachineTest, FinalStateReports) {
  struct Case {
    int state;
    const char* platformState;
    std::vector<std::string> reports;
  } cases[] = {
      {1, "decommissioning", {"operational"}},
      {2, "operational", {"stranded"}},
      {2, "decommissioning", {"booting", "stranded"}},
  };
  for (const Case& c : cases) {
    LifecycleWorld w;
    w.state = c.state;
    w.heldState = c.platformState;
    Lifecycle lc(w.deps());
    EXPECT_FALSE(lc.reportFinalState());
    EXPECT_EQ(w.reports, c.reports) << c.state << " " << c.platformState;
  }
}

TEST_F(LifecycleMachineTest, FinalStateIsRetriedTwoHundredTimes) {
  world.state = 1;
  world.reportResult = [](const std::string&) { return Error::New("State update failed"); };
  // With state 1 one try makes one report, so the number of reports is the number of tries.
  Lifecycle lc(world.deps());
  EXPECT_TRUE(lc.reportFinalState());
  EXPECT_EQ(world.reports.size(), 200u);
}

// The platform's view wins over a stored stranded state, and the correction is saved. If the
// look-up keeps failing, the stored state stays as it was.
TEST_F(LifecycleMachineTest, StrandedStateIsCorrectedWhenThePlatformSaysOperational) {
  world.state = 2;
  Lifecycle lc(world.deps());
  lc.pullFinalState();
  EXPECT_EQ(world.state, 1);
  EXPECT_EQ(world.saves, 1);
  EXPECT_TRUE(log.contains(
      "Instance thinks state is stranded, but dashboard returns state as operational.\n"));

  LifecycleWorld lookupFails;
  lookupFails.state = 2;
  lookupFails.looked = Error::New("no instance");
  Lifecycle lc2(lookupFails.deps());
  lc2.pullFinalState();
  EXPECT_EQ(lookupFails.state, 2);
  // Three pauses, then pullFinalState gives up instead of holding the caller back.
  EXPECT_EQ(lookupFails.clock.sleeps(), secs({1, 2, 4}));
}

TEST_F(LifecycleMachineTest, DecommissionRunsOnItsThreadAndReportsTheKind) {
  world.kind = "reboot";
  // No policy in the bundle, so the name, thread and audit period checked below come from the
  // lifecycle.
  world.fetch = [](const std::string&) { return bundleOf(true, ""); };
  Lifecycle lc(world.deps());
  lc.decommission();

  ASSERT_EQ(world.enqueued.size(), 1u);
  const exec::ExecutableBundle& b = world.enqueued[0].first;
  // Not a boot bundle.
  EXPECT_FALSE(world.enqueued[0].second);
  ASSERT_TRUE(b.RunlistPolicy);
  EXPECT_EQ(b.RunlistPolicy->Name, "decommission");
  EXPECT_EQ(b.RunlistPolicy->Thread, "decommission");
  EXPECT_EQ(b.RunlistPolicy->AuditPeriod, 5);
  EXPECT_THAT(world.fetches, ElementsAre("decommission"));
  // Audit entries are flushed before the keep-alive service is told.
  EXPECT_THAT(world.eventsSoFar(), ElementsAre("flush", "keepalive"));
  // Waits for both reports, since they may come in after decommission() returns; their order is
  // left open for the same reason.
  EXPECT_TRUE(eventually([&] { return world.reportsSoFar().size() == 2; }));
  EXPECT_THAT(world.reportsSoFar(),
              ::testing::UnorderedElementsAre("decommissioning", "decommissioned/reboot"));
}

TEST_F(LifecycleMachineTest, DecommissionVariants) {
  {  // a policy of its own keeps its name; the thread becomes "decommission"
    LifecycleWorld w;
    w.kind = "stop";
    w.fetch = [](const std::string&) { return bundleOf(true, "main"); };
    w.run = [](auto&, bool) { return exec::execBundleScriptError; };
    Lifecycle lc(w.deps());
    lc.decommission();
    ASSERT_EQ(w.enqueued.size(), 1u);  // a script failure is not retried
    // Only the thread is replaced, which keeps decommission scripts off the thread "main" that the
    // bundle asked for.
    EXPECT_EQ(w.enqueued[0].first.RunlistPolicy->Name, "boot list");
    EXPECT_EQ(w.enqueued[0].first.RunlistPolicy->Thread, "decommission");
    EXPECT_TRUE(log.contains("Error running decommission bundle: Script returned non-zero"));
  }
  {  // no kind: no decommissioned report
    LifecycleWorld w;
    w.fetch = [](const std::string&) -> Result<exec::ExecutableBundle> {
      return Error::New("fetch failed");
    };
    Lifecycle lc(w.deps());
    lc.decommission();
    // Fetching is given up after four tries, far fewer than at boot.
    EXPECT_EQ(w.fetches.size(), 4u);
    EXPECT_TRUE(log.contains(
        "Not reporting state transition to decommissioned because we have no shutdown-kind to "
        "report"));
    // The decommissioning report goes out even though the bundle could not be fetched.
    EXPECT_TRUE(eventually([&] { return w.reportsSoFar().size() == 1; }));
    EXPECT_THAT(w.reportsSoFar(), ElementsAre("decommissioning"));
  }
}

// A refused shutdown is the last chance to tell the user, so the failure goes into an audit entry,
// which is then flushed, as well as into the log.
TEST_F(LifecycleMachineTest, FailedShutdownLeavesAnEntryAndFlushes) {
  world.shutdownResult = [](const std::string&) {
    return Error::New("shutdown /r failed with: access denied");
  };
  Lifecycle lc(world.deps());
  lc.osShutdownOperation("reboot");
  EXPECT_THAT(world.shutdowns, ElementsAre("reboot"));
  ASSERT_EQ(world.entries.size(), 1u);
  EXPECT_EQ(world.entries[0]->summary(), "Shutdown 'reboot' failed");
  EXPECT_EQ(world.entries[0]->text(),
            "Shutdown 'reboot' failed: shutdown /r failed with: access denied\n");
  EXPECT_THAT(world.eventsSoFar(), ElementsAre("flush"));
  EXPECT_TRUE(log.contains("Shutdown 'reboot' failed: shutdown /r failed with: access denied"));
}

TEST_F(LifecycleMachineTest, TerminationWithRebootWaitsForTheRebootRequest) {
  for (bool rebootArrives : {true, false}) {
    LifecycleWorld w;
    w.state = 1;
    w.kind = "reboot";
    auto signals = std::make_shared<Channel<int>>(1);
    Lifecycle lc(w.deps());
    lc.setupShutdownSignal(signals);
    const Clock::TimePoint start = w.clock.now();
    std::thread router;
    if (rebootArrives) {
      router = std::thread([&] { EXPECT_TRUE(lc.handOffReboot()); });
      ASSERT_TRUE(eventually([&] { return lc.rebootRequestWaiting(); }));  // it waits first
    }
    (void)signals->send(kSignalTerminate);
    ASSERT_TRUE(eventually([&] { return !w.eventsSoFar().empty() && w.eventsSoFar().back() == "exit 0"; }));
    if (router.joinable()) router.join();
    EXPECT_EQ(w.clock.now() - start, rebootArrives ? seconds(0) : seconds(40)) << rebootArrives;
    EXPECT_TRUE(log.contains("Windows shutdown in progress"));
    EXPECT_TRUE(lc.sigtermReceived().load());
  }
}

TEST_F(LifecycleMachineTest, TerminationOutsideWindowsRunsTheDecommission) {
  // A final state is needed, or the decommission would be skipped as it is during boot.
  world.state = 1;
  world.fetch = [](const std::string&) { return bundleOf(true, ""); };
  auto signals = std::make_shared<Channel<int>>(1);
  Lifecycle lc(world.deps("linux"));
  lc.setupShutdownSignal(signals);
  (void)signals->send(kSignalInterrupt);
  ASSERT_TRUE(eventually([&] { return world.eventsSoFar().size() == 6; }));
  // The decommission gives the first flush and the keep-alive notice; the steps before the exit
  // give the rest, including a second flush for entries made in between.
  EXPECT_THAT(world.eventsSoFar(),
              ElementsAre("flush", "keepalive", "scripts", "monitoring", "flush", "exit 0"));
  EXPECT_THAT(world.fetches, ElementsAre("decommission"));
}

TEST_F(LifecycleMachineTest, GracefulRestartWaitsForTheBootAndEmptyQueuesOnce) {
  int polls = 0;
  // The first three polls report a busy queue and the fourth an empty one.
  world.queues = [&] { return size_t(++polls <= 3 ? 1 : 0); };
  Lifecycle lc(world.deps());
  (void)world.finalStateReported.send(true);
  lc.gracefulRestart("Docker control changed");
  // Set so that a decommission following the restart does not run the runlist.
  EXPECT_TRUE(lc.skipDecommission());
  EXPECT_TRUE(log.contains("Docker control changed. Restart of wendrel is required.\n"));
  std::vector<Clock::Duration> sleeps = world.clock.sleeps();
  ASSERT_GE(sleeps.size(), 4u);
  // One pause of 1 s and one of 5 s for each busy poll. Only the first four are compared, as more
  // may follow once the queues are empty.
  EXPECT_EQ(std::vector<Clock::Duration>(sleeps.begin(), sleeps.begin() + 4), secs({1, 5, 5, 5}));
  EXPECT_TRUE(log.contains("Restarting wendrel service"));

  // A second request does nothing: it would otherwise wait for a boot value that never comes.
  lc.gracefulRestart("again");
  EXPECT_FALSE(log.contains("again. Restart"));
}

TEST_F(LifecycleMachineTest, GracefulRestartGivesUpAfterSevenHundredTwentyBusyPasses) {
  world.queues = [] { return size_t{1}; };
  Lifecycle lc(world.deps());
  (void)world.finalStateReported.send(true);
  lc.gracefulRestart("upgrade");
  // The pause of 1 s plus 720 of 5 s, so the queues get an hour to empty.
  EXPECT_EQ(world.clock.sleeps().size(), 721u);
  EXPECT_TRUE(log.contains(
      "*** Error reached on waiting for empty queues - please restart wendrel service manually"));
  // Giving up must not restart the service under running work, so there is no service event, just
  // the flush.
  EXPECT_THAT(world.eventsSoFar(), ElementsAre("flush"));
}

// Two broken pipes ask for one restart, and an unrelated signal number is ignored. The final-state
// value is sent last, so the restart is still waiting while the later signals come in.
TEST_F(LifecycleMachineTest, BrokenPipeStartsTheGracefulRestart) {
  auto signals = std::make_shared<Channel<int>>(1);
  Lifecycle lc(world.deps());
  lc.setupShutdownSignal(signals);
  (void)signals->send(kSignalBrokenPipe);
  (void)signals->send(kSignalBrokenPipe);
  (void)signals->send(1);  // ignored
  (void)world.finalStateReported.send(true);
  ASSERT_TRUE(eventually([&] { return log.contains("Restarting wendrel service"); }));
  EXPECT_TRUE(lc.skipDecommission());
  EXPECT_EQ(log.count("Received a SIGPIPE from systemd (journalctl restart). Restart"), 1u);
  // A broken pipe is a request to restart, not a termination, so the flag that would cut a boot
  // short stays clear.
  EXPECT_FALSE(lc.sigtermReceived().load());
}

// Not even the state reports go out, although a kind is set, because the instance itself is not
// going away. No fetch function is given, so an attempt to fetch would throw.
TEST_F(LifecycleMachineTest, AfterARestartRequestTheDecommissionRunsNoRunlist) {
  world.kind = "terminate";
  Lifecycle lc(world.deps());
  (void)world.finalStateReported.send(true);
  lc.gracefulRestart("upgrade");
  lc.decommission();
  EXPECT_TRUE(log.contains("Skipping decommission"));
  EXPECT_TRUE(world.fetches.empty());
  EXPECT_TRUE(world.reports.empty());
}

}  // namespace
}  // namespace wdl::lifecycle
