/*
 * Runs the dummy script once with a prepared PATH and checks the log, the recorded argument list
 * and that the spool is empty afterwards, then once with a missing spool.
 */
#include "exec/dummy_script.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/log_capture.h"

namespace wdl::exec {
namespace {

namespace fs = std::filesystem;

TEST(DummyScript, RunsOutNullUnderPowerShellAndLeavesNothingBehind) {
  auto spool = os::defaultOs().makeTempDir("", "wdl-dummy-test-");
  ASSERT_TRUE(spool.ok());
  // Beside the spool, not in it, so that the count of spool entries can be zero.
  std::string argvFile = *spool + ".argv";
  std::string path = std::string(WDL_FIXTURES_DIR) + "/bin:/usr/bin:/bin";
  const char* saved = ::getenv("PATH");
  // Copied at once, because setenv may invalidate the pointer from getenv.
  std::string savedPath = saved ? saved : "";
  ::setenv("PATH", path.c_str(), 1);
  testing::LogCapture log;
  runDummyScript(os::defaultOs(), *spool, {"PATH=" + path, "WDL_PS_ARGV_FILE=" + argvFile},
                 stdLog().output());
  ::setenv("PATH", savedPath.c_str(), 1);
  EXPECT_TRUE(log.contains("    Started powershell pid="));
  EXPECT_EQ(std::distance(fs::directory_iterator(*spool), {}), 0);
  std::stringstream argv;
  argv << std::ifstream(argvFile).rdbuf();
  EXPECT_THAT(argv.str(), ::testing::HasSubstr("/__script-dummy.ps1'"));
  fs::remove_all(*spool);
  fs::remove(argvFile);

  testing::LogCapture failing;
  runDummyScript(os::defaultOs(), "/nonexistent-spool", {}, nullptr);
  EXPECT_TRUE(failing.contains("Failed creating temp dir for dummy script: "));
}

}  // namespace
}  // namespace wdl::exec
