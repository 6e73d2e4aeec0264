#include "os/shutdown.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace wdl::os {
namespace {

// Runs the shutdown stand-in first on the search path, recording its calls.
class ShutdownTest : public ::testing::Test {
 protected:
  ShutdownTest() {
    oldPath_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (std::string(WDL_FIXTURES_DIR "/bin:") + oldPath_).c_str(), 1);
    log_ = std::filesystem::temp_directory_path() /
           ("shutdown-calls-" + std::to_string(::getpid()));
    std::filesystem::remove(log_);
    setenv("WDL_SHUTDOWN_LOG", log_.c_str(), 1);
  }
  ~ShutdownTest() override {
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("WDL_SHUTDOWN_LOG");
    unsetenv("WDL_SHUTDOWN_FAIL");
    std::filesystem::remove(log_);
  }
  std::string calls() {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string oldPath_;
  std::filesystem::path log_;
};

TEST_F(ShutdownTest, RebootRestartsAndEveryOtherKindPowersOff) {
  EXPECT_FALSE(osShutdown("reboot"));
  EXPECT_FALSE(osShutdown("terminate"));
  EXPECT_FALSE(osShutdown(""));
  EXPECT_EQ(calls(),
            "/r /c Shutdown by Wendrel10 /t 120\n"
            "/s /c Shutdown by Wendrel10 /t 120\n"
            "/s /c Shutdown by Wendrel10 /t 120\n");
}

TEST_F(ShutdownTest, AFailureCarriesTheCapturedOutput) {
  setenv("WDL_SHUTDOWN_FAIL", "Access is denied.(5)", 1);
  Error err = osShutdown("stop");
  EXPECT_EQ(err.message(), "shutdown /s failed with: Access is denied.(5)\n");
}

TEST_F(ShutdownTest, AMissingCommandIsAFailure) {
  setenv("PATH", "/nonexistent", 1);
  Error err = osShutdown("reboot");
  EXPECT_EQ(err.message(), "shutdown /r failed with: fork/exec shutdown: No such file or directory");
}

}  // namespace
}  // namespace wdl::os
