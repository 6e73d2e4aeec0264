// Plugins as real processes, run through the PowerShell stand-in: a plugin written for collectd's
// exec plugin runs unchanged, and one that floods its output cannot wedge the daemon.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "monitoring/daemon.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/kept_for_process.h"
#include "support/log_capture.h"
#include "support/returns.h"

namespace wdl::monitoring {
namespace {

using namespace std::chrono_literals;
using wdl::testing::eventually;
using wdl::testing::returns;

// The PowerShell stand-in first on PATH, and a scratch directory for the plugins' scripts.
class PluginDir {
 public:
  PluginDir() {
    const std::string bin = std::string(WDL_FIXTURES_DIR) + "/bin";
    EXPECT_TRUE(std::filesystem::exists(bin + "/powershell"))
        << "the PowerShell stand-in is missing";
    const char* path = std::getenv("PATH");
    const std::string want = bin + ":";
    if (!path || std::string(path).rfind(want, 0) != 0) {
      setenv("PATH", (want + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    }
    path_ = (std::filesystem::temp_directory_path() / "wdl-exec-plugin-XXXXXX").string();
    EXPECT_NE(mkdtemp(path_.data()), nullptr);
  }
  ~PluginDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const std::string& script) const {
    const std::string file = path_ + "/" + name;
    std::ofstream(file) << script;
    return file;
  }

 private:
  std::string path_;
};

TEST(ExecPlugin, CollectdStylePluginRunsUnderTheAgent) {
  PluginDir dir;
  const std::string script = dir.write("it's a plugin.sh",  // a quote in the path, as on Windows
                                       R"(#!/bin/sh
HOSTNAME="${COLLECTD_HOSTNAME:-localhost}"
INTERVAL="${COLLECTD_INTERVAL:-60}"
while sleep 0.05; do
  VALUE=42
  echo "PUTVAL \"$HOSTNAME/exec-magic/gauge-magic_level\" interval=$INTERVAL N:$VALUE"
done
)");

  testing::LogCapture log;
  auto daemon = Daemon::NewDaemon(20s, "71", "AB-12345678",
                                  [&](const std::string&, const std::string&, const std::string&) {
                                    return std::make_pair(204, std::string());
                                  },
                                  {{"PATH", "/usr/bin:/bin"}});
  daemon->AddPlugin("magic", script, {});
  daemon->SetFeatures(LevelUtil);
  daemon->Start();
  std::string got;
  EXPECT_TRUE(eventually([&] { return !(got = daemon->CollectPluginsData()).empty(); }));
  daemon->Shutdown();
  EXPECT_EQ(got.substr(0, got.find('\n') + 1),
            "PUTVAL \"AB-12345678/exec-magic/gauge-magic_level\" interval=20 N:42\n")
      << log.text();
}

// One measurement every cycle, so that each cycle uploads and the test paces the loop.
class TickCollector : public Collector {
 public:
  explicit TickCollector(Clock& clock) : clock_(clock) {}
  std::vector<Measurement> Collect(int) override {
    return {{"test/gauge-tick", clock_.wallNow(), {1}}};
  }

 private:
  Clock& clock_;
};

enum class Ending { RemovePlugin, StopLoop, Shutdown };

class FloodingPlugin : public ::testing::TestWithParam<Ending> {};

// The plugin prints 3,000 PUTVAL lines, far more than the queue holds, and exits. Its output copy
// still waits on the full queue when the daemon restarts it; removing the plugin, ending the loop
// and the agent's shutdown (what the termination handler calls) must all return even so.
TEST_P(FloodingPlugin, EveryWayOfEndingItReturns) {
  PluginDir dir;
  const std::string script = dir.write("flood.sh", R"(echo $$ >>")" + dir.path() + R"(/pids"
i=0
while [ $i -lt 3000 ]; do
  echo "PUTVAL \"$COLLECTD_HOSTNAME/flood/gauge-line\" interval=$COLLECTD_INTERVAL N:$i"
  i=$((i + 1))
done
)");
  testing::LogCapture log;
  FakeClock& clock = wdl::testing::keptForProcess(new FakeClock());  // outlives the stop tasks
  Channel<std::string> uploads{0};
  auto daemon = Daemon::NewDaemon(
      20s, "71", "AB-12345678",
      [&](const std::string&, const std::string&, const std::string& body) {
        (void)uploads.send(body);
        return std::make_pair(204, std::string());
      },
      {{"PATH", "/usr/bin:/bin"}}, clock);
  daemon->AddCollector(std::make_shared<TickCollector>(clock));
  daemon->AddPlugin("flood", script, {});
  daemon->SetFeatures(LevelUtil);
  daemon->Start();

  // One cycle at a time, a little apart in real time, so that most of the lines are still in the
  // pipe when the run task of the ended process hands over its exit.
  const auto restarted = [&] { return log.contains("Plugin flood has unexpectedly exited"); };
  while (!restarted()) {
    ASSERT_TRUE(uploads.receiveFor(wdl::testing::kTestPatience).has_value()) << log.text();
    std::this_thread::sleep_for(100ms);
  }
  // The second process runs; the daemon is left with a full queue (the loop waits on its upload).
  ASSERT_TRUE(eventually([&] {
    const std::string pids = wdl::testing::readFile(dir.path() + "/pids");
    return std::count(pids.begin(), pids.end(), '\n') >= 2;
  })) << log.text();

  switch (GetParam()) {
    case Ending::RemovePlugin:
      returns("RemovePlugin", [&] { daemon->RemovePlugin("flood"); });
      EXPECT_TRUE(log.contains("Plugin flood: stopping executable pid="));
      break;
    case Ending::StopLoop:
      returns("the end of the loop", [&] {
        daemon->Stop();
        uploads.close();  // the cycle in progress gives its upload up
        daemon.reset();   // joins the loop
      });
      EXPECT_TRUE(log.contains("Monitoring loop stopping"));
      break;
    case Ending::Shutdown:
      returns("Shutdown", [&] { daemon->Shutdown(); });
      break;
  }
  uploads.close();
}

INSTANTIATE_TEST_SUITE_P(Endings, FloodingPlugin,
                         ::testing::Values(Ending::RemovePlugin, Ending::StopLoop,
                                           Ending::Shutdown),
                         [](const ::testing::TestParamInfo<Ending>& info) -> std::string {
                           switch (info.param) {
                             case Ending::RemovePlugin:
                               return "RemovePlugin";
                             case Ending::StopLoop:
                               return "StopLoop";
                             case Ending::Shutdown:
                               return "Shutdown";
                           }
                           return "";
                         });

}  // namespace
}  // namespace wdl::monitoring
