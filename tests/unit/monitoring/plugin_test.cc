/*
 * Takes one Plugin through start, exit, restart and stop with fake processes, and checks the
 * command line built for a script. The launcher records each start, and the tests then make the
 * recorded process print, exit or ignore a termination. Starts, exits and stops take effect in the
 * background, so a test waits with eventually for a launch or a log line before it takes the next
 * step.
 */
#include "monitoring/plugin.h"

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

TEST(Plugin, CommandLineQuotesThePathForPowerShell) {
  // The prefix switches output to UTF-8 before the call operator & runs the quoted path.
  const std::string prefix =
      "$OutputEncoding = New-Object -typename System.Text.UTF8Encoding; [Console]::OutputEncoding "
      "= $OutputEncoding; & ";
  std::vector<std::string> want = {"powershell", "-NoLogo",        "-NonInteractive",
                                   "-NoProfile", "-ExecutionPolicy", "unrestricted",
                                   "-InputFormat", "text",         "-OutputFormat",
                                   "text",       "-Command",        prefix + "'C:\\p\\x.ps1'",
                                   "-a",         "b c"};
  // Script arguments follow as entries of their own, so "b c" stays one argument despite its
  // space.
  EXPECT_EQ(getExecutableCmd("C:\\p\\x.ps1", {"-a", "b c"}), want);
  // A quote in the path stays inside the literal instead of ending it.
  EXPECT_EQ(getExecutableCmd("C:\\it's'; Remove-Item x; '", {}).back(),
            prefix + "'C:\\it''s''; Remove-Item x; '''");
}

// The plugin's initialiser uses launcher and clock, so both must be declared before it.
struct Fixture {
  explicit Fixture(Clock* c = nullptr) : clock(c ? *c : wdl::testing::keptForProcess<Clock>(new FakeClock())) {}
  FakeLauncher launcher;
  Clock& clock;  // a fake one outlives the stop tasks
  std::shared_ptr<Plugin> plugin = Plugin::NewPlugin("p", "p.ps1", {}, 20s, false,
                                                     launcher.launcher(), clock);
  // Throws if start i has not happened yet, so wait for the launch count first; the result is null
  // for a failed start.
  std::shared_ptr<testing::FakePluginProcess> process(size_t i) {
    return launcher.starts().at(i).process;
  }
};

// The unfinished line belongs to the plugin and not to the process: "PUTVAL a/b 1:" from the first
// and "2\n" from the second join into one line.
TEST(Plugin, UnfinishedLineSurvivesARestartOnTheSameRecord) {
  Fixture f;
  f.plugin->start({"A=1"});
  ASSERT_TRUE(eventually([&] { return f.launcher.count() == 1; }));
  EXPECT_EQ(f.launcher.starts()[0].env, std::vector<std::string>{"A=1"});
  f.process(0)->print("PUTVAL a/b 1:");
  f.process(0)->exit();
  ASSERT_TRUE(eventually([&] { return f.plugin->takeExited(); }));
  EXPECT_FALSE(f.plugin->err());
  f.plugin->start({});
  ASSERT_TRUE(eventually([&] { return f.launcher.count() == 2; }));
  f.process(1)->print("2\n");
  std::string out;
  f.plugin->drainTo(out);
  EXPECT_EQ(out, "PUTVAL a/b 1:2\n");
}

// A failed start shows up through takeExited just as an exit does, with the launcher's error left
// in err().
TEST(Plugin, StartFailureIsKeptForTheRestartMessage) {
  LogCapture log;
  Fixture f;
  f.launcher.failStarts(true);
  f.plugin->start({});
  ASSERT_TRUE(eventually([&] { return f.plugin->takeExited(); }));
  EXPECT_EQ(f.plugin->err().message(),
            "exec: \"powershell\": executable file not found in $PATH");
  EXPECT_TRUE(log.contains(
      "Plugin p: error starting: exec: \"powershell\": executable file not found in $PATH"));
  // Stopping it: nothing was started.
  f.plugin->stop();
  EXPECT_TRUE(log.contains("Plugin p: executable not started, no need to stop"));
}

TEST(Plugin, StopOfAnEndedProcessCompletesWhenTheSignalIsTaken) {
  LogCapture log;
  Fixture f(&systemClock());  // the exit signal comes at once; the 20 s are never waited for
  f.plugin->start({});
  ASSERT_TRUE(eventually([&] { return f.launcher.count() == 1; }));
  ASSERT_TRUE(eventually([&] { return log.contains("started executable pid=1000"); }));
  f.process(0)->exit(Error::New("exit status 2"));
  // This line is logged once wait() has returned, and from then on the fake answers terminate with
  // "process already finished". Stopping earlier could miss that error.
  ASSERT_TRUE(eventually([&] { return log.contains("Plugin p: error waiting: exit status 2"); }));
  f.plugin->stop();
  EXPECT_TRUE(eventually([&] { return log.contains("Error killing plugin p: os: process already finished"); }));
  EXPECT_FALSE(log.contains("Timeout waiting"));
}

// The first request returns without error but ends nothing. After 20 s of virtual time the plugin
// asks again with force, which does end the fake, hence two terminations.
TEST(Plugin, AProcessIgnoringTheFirstTerminationIsKilledAfterTheInterval) {
  LogCapture log;
  Fixture f;
  f.launcher.ignoreTerminate(true);
  f.plugin->start({});
  ASSERT_TRUE(eventually([&] { return log.contains("started executable pid=1000"); }));
  // Read after the start and before the stop, so the difference covers the wait for the process to
  // end.
  const Clock::TimePoint before = f.clock.now();
  f.plugin->stop();
  ASSERT_TRUE(eventually([&] {
    return log.contains("Timeout waiting for plugin p to exit; killing with SIGKILL");
  }));
  EXPECT_TRUE(eventually([&] { return f.process(0)->terminations == 2; }));
  EXPECT_GE(f.clock.now() - before, 20s);
  EXPECT_TRUE(f.plugin->isStopping());
  EXPECT_FALSE(log.contains("error waiting"));  // an end after a stop is no error
}

}  // namespace
}  // namespace wdl::monitoring
