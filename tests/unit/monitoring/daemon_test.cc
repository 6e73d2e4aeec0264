#include "monitoring/daemon.h"

#include <gtest/gtest.h>

#include "fake_plugin_process.h"
#include "support/eventually.h"
#include "support/kept_for_process.h"
#include "support/log_capture.h"

namespace wdl::monitoring {
namespace {

using namespace std::chrono_literals;
using testing::FakeLauncher;
using wdl::testing::LogCapture;

using wdl::testing::eventually;

// Reports one measurement per call with the level it was given, or nothing while `quiet`.
class LevelCollector : public Collector {
 public:
  explicit LevelCollector(Clock& clock) : clock_(clock) {}
  std::vector<Measurement> Collect(int level) override {
    std::lock_guard<std::mutex> lock(mu);
    levels.push_back(level);
    if (quiet) return {};
    clock_.sleep(workAt[int(levels.size())]);
    return {{"test/gauge-level", clock_.wallNow(), {double(level)}}, {"test/empty", clock_.wallNow(), {}}};
  }
  std::vector<int> seen() {
    std::lock_guard<std::mutex> lock(mu);
    return levels;
  }
  std::mutex mu;
  std::vector<int> levels;
  bool quiet = false;
  std::map<int, Clock::Duration> workAt;  // time a call takes, by call number from 1

 private:
  Clock& clock_;
};

struct Upload {
  std::string uri, contentType, body;
  Clock::TimePoint at;
};

// A daemon on virtual time whose uploads the test takes one at a time: the loop runs one cycle
// per upload taken.
struct Fixture {
  // Outlives the plugins' stop tasks, which may still be ending after the test.
  FakeClock& clock = wdl::testing::keptForProcess(new FakeClock());
  FakeLauncher launcher;
  Channel<Upload> uploads{0};
  std::shared_ptr<Daemon> daemon;
  std::shared_ptr<LevelCollector> collector = std::make_shared<LevelCollector>(clock);

  Fixture() {
    daemon = Daemon::NewDaemon(
        20s, "1234", "AB-12345678",
        [this](const std::string& uri, const std::string& type, const std::string& body) {
          (void)uploads.send({uri, type, body, clock.now()});  // false once the test has ended
          return std::make_pair(204, std::string());
        },
        {{"PATH", "/usr/bin"}, {"A", "1"}}, clock, launcher.launcher());
    daemon->AddCollector(collector);
  }
  ~Fixture() {
    daemon->Stop();
    uploads.close();
  }
  Upload next() {
    std::optional<Upload> u = uploads.receiveFor(10s);
    EXPECT_TRUE(u.has_value());
    return u.value_or(Upload{});
  }
};

TEST(Daemon, CyclesUploadPutvalOnWholeIntervals) {
  Fixture f;
  f.collector->workAt[3] = 25s;
  const Clock::TimePoint t0 = f.clock.now();
  f.daemon->SetFeatures(LevelAll);
  f.daemon->Start();
  Upload first = f.next();
  EXPECT_EQ(first.uri, "/push/acct/1234/collectdv5");
  EXPECT_EQ(first.contentType, "text/plain");
  EXPECT_EQ(first.body, "PUTVAL AB-12345678/test/gauge-level interval=20 " +
                            std::to_string(std::chrono::system_clock::to_time_t(f.clock.wallAt(t0))) + ":3\n");
  EXPECT_EQ(first.at, t0);
  EXPECT_EQ(f.next().at, t0 + 20s);
  // A cycle that overruns its slot drops it instead of running twice.
  EXPECT_EQ(f.next().at, t0 + 40s + 25s);
  EXPECT_EQ(f.next().at, t0 + 80s);
}

TEST(Daemon, QuietCycleUploadsNothing) {
  Fixture f;
  f.collector->quiet = true;
  f.daemon->SetFeatures(LevelAll);
  f.daemon->Start();
  ASSERT_TRUE(eventually([&] { return f.collector->seen().size() >= 3; }));
  EXPECT_FALSE(f.uploads.tryReceive().has_value());
  f.collector->quiet = false;
  EXPECT_NE(f.next().body, "");
}

TEST(Daemon, LevelChangeIsLoggedOnceAndReachesTheCollectors) {
  LogCapture log;
  Fixture f;
  f.daemon->SetFeatures(LevelAll);
  f.daemon->Start();
  f.next();
  f.daemon->SetFeatures(LevelUtil);
  f.next();
  f.next();
  f.next();
  EXPECT_EQ(log.count("Monitoring loop features change: 1"), 1u);
  EXPECT_EQ(log.count("features change"), 1u);
  std::vector<int> seen = f.collector->seen();
  EXPECT_EQ(seen.front(), 3);
  EXPECT_EQ(seen.back(), 1);
}

TEST(Daemon, StartStopAndLevelZero) {
  LogCapture log;
  Fixture f;
  f.collector->quiet = true;  // no uploads: the loops run freely on virtual time
  f.daemon->Start();          // level 0: nothing
  EXPECT_FALSE(f.daemon->Enabled());
  f.daemon->SetFeatures(LevelExtra);
  f.daemon->Start();
  EXPECT_TRUE(f.daemon->Enabled());
  f.daemon->Start();  // already running: nothing, still one loop
  f.daemon->Stop();
  EXPECT_FALSE(f.daemon->Enabled());
  // Off and on again at once: the old loop is gone before the new one starts.
  f.daemon->Start();
  f.daemon->Stop();
  f.daemon->Start();
  EXPECT_TRUE(eventually([&] { return log.count("Monitoring loop stopping") == 2; }));
  EXPECT_EQ(log.count("Monitoring loop starting: features=2; plugins="), 3u);
  // Level 0 while running ends the loop at its next pass.
  f.daemon->SetFeatures(LevelOff);
  EXPECT_TRUE(eventually([&] { return !f.daemon->Enabled(); }));
  EXPECT_EQ(log.count("Monitoring loop features change: 0"), 1u);
  EXPECT_EQ(log.count("Monitoring loop stopping"), 3u);
}

TEST(Daemon, PluginEnvironmentEndsWithCollectdEntries) {
  Fixture f;
  f.daemon->SetMetrovaId("CD-87654321");
  std::vector<std::string> want = {"A=1", "PATH=/usr/bin", "COLLECTD_HOSTNAME=CD-87654321",
                                   "COLLECTD_INTERVAL=20"};
  EXPECT_EQ(f.daemon->getPluginEnv(), want);
}

TEST(Daemon, PluginLinesJoinTheCycleAndExitedPluginsRestart) {
  LogCapture log;
  Fixture f;
  f.collector->quiet = true;
  f.daemon->AddPlugin("p1", "C:\\plugins\\p1.ps1", {"-x"});
  EXPECT_EQ(f.launcher.count(), 0u);  // not running: waits for Start
  f.daemon->SetFeatures(LevelAll);
  f.daemon->Start();
  ASSERT_TRUE(eventually([&] { return f.launcher.count() == 1; }));
  auto start = f.launcher.starts()[0];
  EXPECT_EQ(start.argv.back(), "-x");
  EXPECT_EQ(start.env.back(), "COLLECTD_INTERVAL=20");
  start.process->print("PUTVAL AB-12345678/exec/gauge-x interval=20 N:1\n");
  EXPECT_EQ(f.next().body, "PUTVAL AB-12345678/exec/gauge-x interval=20 N:1\n");
  // A clean exit is restarted with the plain message; a failed one with its error.
  start.process->exit();
  ASSERT_TRUE(eventually([&] {
    f.uploads.tryReceive();
    return f.launcher.count() == 2;
  }));
  EXPECT_TRUE(log.contains("Plugin p1 has unexpectedly exited, re-running"));
  f.launcher.starts()[1].process->exit(Error::New("exit status 3"));
  ASSERT_TRUE(eventually([&] {
    f.uploads.tryReceive();
    return f.launcher.count() == 3;
  }));
  EXPECT_TRUE(log.contains("Plugin p1: error waiting: exit status 3"));
  EXPECT_TRUE(log.contains("Plugin p1 has unexpectedly exited: exit status 3, re-running"));
}

TEST(Daemon, StoppedLoopStopsPluginsAndStartsThemAfreshNextTime) {
  LogCapture log;
  Fixture f;
  f.collector->quiet = true;
  f.daemon->AddPlugin("p1", "p1.ps1", {});
  f.daemon->SetFeatures(LevelAll);
  f.daemon->Start();
  ASSERT_TRUE(eventually([&] { return f.launcher.count() == 1; }));
  f.daemon->Stop();
  ASSERT_TRUE(eventually([&] { return log.contains("Monitoring loop stopping"); }));
  ASSERT_TRUE(eventually([&] { return f.launcher.starts()[0].process->terminations >= 1; }));
  EXPECT_TRUE(log.contains("Plugin p1: stopping executable pid=1000"));
  f.daemon->Start();
  ASSERT_TRUE(eventually([&] { return f.launcher.count() == 2; }));
  EXPECT_FALSE(log.contains("unexpectedly exited"));
  // Added while running: started at once. Removed: stopped.
  f.daemon->AddPlugin("p2", "p2.ps1", {});
  ASSERT_TRUE(eventually([&] { return f.launcher.count() == 3; }));
  f.daemon->RemovePlugin("p2");
  ASSERT_TRUE(eventually([&] { return f.launcher.starts()[2].process->terminations >= 1; }));
  EXPECT_TRUE(log.contains("New plugin has been added: p2"));
  EXPECT_TRUE(log.contains("Plugin has been removed: p2"));
  // Shutdown ends every process at once and forgets the plugins.
  f.daemon->Shutdown();
  EXPECT_GE(f.launcher.starts()[1].process->terminations, 1);
}

TEST(Daemon, ShutdownEndsAPluginThatIgnoresTheRequestToStop) {
  LogCapture log;
  Fixture f;
  f.collector->quiet = true;
  f.launcher.ignoreTerminate(true);
  f.daemon->AddPlugin("stubborn", "stubborn.ps1", {});
  f.daemon->SetFeatures(LevelAll);
  f.daemon->Start();
  ASSERT_TRUE(eventually([&] { return f.launcher.count() == 1 && log.contains("pid=1000"); }));
  // The agent exits right after: the process must be gone when Shutdown returns, not after a
  // grace period nobody waits out.
  f.daemon->Shutdown();
  EXPECT_TRUE(f.launcher.starts()[0].process->ended()) << log.text();
  EXPECT_FALSE(f.daemon->Enabled());
  ASSERT_TRUE(eventually([&] { return log.contains("Monitoring loop stopping"); }));
  EXPECT_EQ(f.launcher.count(), 1u);  // not restarted
}

}  // namespace
}  // namespace wdl::monitoring
