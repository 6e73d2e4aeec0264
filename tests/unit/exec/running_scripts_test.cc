// A stopping agent ends the scripts it started: SIGTERM to each script's process group, SIGKILL
// after the grace period, and nothing of the group left behind. Real processes under a stand-in
// "powershell" on PATH.
#include "exec/running_scripts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/io.h"
#include "os/script_launcher.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace wdl::exec {
namespace {

namespace fs = std::filesystem;

using wdl::testing::eventually;

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

class RunningScriptsTest : public ::testing::Test {
 protected:
  RunningScriptsTest() {
    dir = (fs::temp_directory_path() / ("running-scripts-" + std::to_string(::getpid()))).string();
    fs::create_directories(dir + "/bin");
    const char* path = ::getenv("PATH");
    savedPath = path ? path : "";
  }
  ~RunningScriptsTest() override {
    ::setenv("PATH", savedPath.c_str(), 1);
    fs::remove_all(dir);
  }

  // A "powershell" of our own that runs `body` with /bin/sh itself (so the script leads its group).
  void usePowershell(const std::string& body) {
    const std::string ps = dir + "/bin/powershell";
    std::ofstream(ps) << "#!/bin/sh\n" << body;
    fs::permissions(ps, fs::perms::owner_all);
    ::setenv("PATH", (dir + "/bin:" + savedPath).c_str(), 1);
  }

  // Starts the script in a run of its own; the result arrives in `result`.
  std::thread start() {
    const std::string script = dir + "/__script-0.ps1";
    EXPECT_FALSE(os::osWriteScript(script, "exit 0\n"));
    return std::thread([this, script] {
      RunningScripts::Run run(scripts);
      result = os::osExecScrivlet(script, {"PATH=/usr/bin:/bin", "CHILD_FILE=" + dir + "/child"},
                                  dir, out, nullptr, scripts.terminateToken(),
                                  scripts.killToken());
    });
  }

  pid_t childPid() {
    std::ifstream in(dir + "/child");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  wdl::testing::LogCapture log;
  std::string dir, savedPath;
  RunningScripts scripts;
  std::shared_ptr<testing::MemoryWriter> out = std::make_shared<testing::MemoryWriter>();
  Error result;
};

TEST_F(RunningScriptsTest, TerminationEndsTheScriptAndWhatItLeftInItsGroup) {
  // The script starts a child that ignores SIGTERM and would outlive it.
  usePowershell(
      "(trap '' TERM; sleep 300) &\necho $! > \"$CHILD_FILE\"\necho started\nwait\n");
  std::thread run = start();
  ASSERT_TRUE(eventually([&] { return out->text() == "started\n"; }));
  const pid_t child = childPid();
  ASSERT_GT(child, 0);
  EXPECT_EQ(scripts.running(), 1);

  scripts.endAll(std::chrono::seconds(30), std::chrono::seconds(30));
  run.join();
  EXPECT_EQ(result.message(), "signal: terminated");
  EXPECT_EQ(scripts.running(), 0);
  EXPECT_TRUE(scripts.ending());
  EXPECT_TRUE(eventually([&] { return !alive(child); })) << "the child outlived its script";
}

TEST_F(RunningScriptsTest, AScriptThatIgnoresTerminationIsKilledAfterTheGrace) {
  usePowershell("trap '' TERM\necho started\nwhile :; do sleep 1; done\n");
  std::thread run = start();
  ASSERT_TRUE(eventually([&] { return out->text() == "started\n"; }));
  scripts.endAll(std::chrono::milliseconds(100), std::chrono::seconds(30));
  run.join();
  EXPECT_EQ(result.message(), "signal: killed");
  EXPECT_EQ(scripts.running(), 0);

  // A script started once the agent is stopping is ended at once.
  usePowershell("trap '' TERM\nsleep 300\n");
  std::thread late = start();
  late.join();
  EXPECT_THAT(result.message(), ::testing::AnyOf("signal: killed", "signal: terminated"));
}

}  // namespace
}  // namespace wdl::exec
