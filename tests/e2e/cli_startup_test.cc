// Start-up of the real binary up to the platform connection: option sources, the pid file, the
// log file and the state file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "process.h"
#include "support/eventually.h"
#include "support/files.h"

namespace wdl::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using wdl::testing::readFile;

constexpr milliseconds kTimeout(20000);
// The last line of the start-up steps that run without the platform.
const char kSpoolDone[] = "Script spool dir: ";

// The file's content once it holds `needle`, or what it holds at the time-out.
std::string waitForFile(const std::string& path, const std::string& needle) {
  std::string content;
  wdl::testing::eventually(
      [&] { return (content = readFile(path)).find(needle) != std::string::npos; }, kTimeout);
  return content;
}

class CliStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = makeTempDir();
    ASSERT_FALSE(root_.empty());
    env_ = agentEnv(root_);
  }
  void TearDown() override {
    agent_.reset();
    fs::remove_all(root_);
  }

  // Starts the agent and waits until it has passed the start-up steps before the platform.
  void startAgent(std::vector<std::string> args, const std::string& awaited = kSpoolDone) {
    args.insert(args.begin(), wendrelBin());
    auto started = Process::start(args, env_, root_);
    ASSERT_TRUE(started.ok()) << started.error().message();
    agent_ = std::move(*started);
    ASSERT_TRUE(agent_->waitForOutput(awaited, kTimeout)) << "out:\n"
                                                          << agent_->out() << "\nerr:\n"
                                                          << agent_->err();
  }

  std::string root_;
  Env env_;
  std::unique_ptr<Process> agent_;
};

TEST_F(CliStartupTest, OptionsFromFlagsAndEnvironmentAreLoggedMasked) {
  env_["client_secret"] = "s3cr3tPassword";
  env_["account"] = "1234";
  startAgent({"-client_id", "c-77", "--api_hostname=api.example.test",
              "-http_proxy=http://proxyuser:hunter2@proxy.test:3128"});
  const std::string out = agent_->out();
  EXPECT_THAT(out, HasSubstr(" Option client_id from flag: c-77\r\n"));
  EXPECT_THAT(out, HasSubstr(" Option client_secret from environment: s3cr3t...\r\n"));
  EXPECT_THAT(out, HasSubstr(" Option api_hostname from flag: api.example.test\r\n"));
  EXPECT_THAT(out, HasSubstr(" Option account from environment: 1234\r\n"));
  EXPECT_THAT(out,
              HasSubstr(" Option http_proxy from flag: http://proxyuser:...@proxy.test:3128\r\n"));
  EXPECT_THAT(out, Not(HasSubstr("hunter2")));
  EXPECT_THAT(out, Not(HasSubstr("Password")));
  EXPECT_THAT(out, Not(HasSubstr("no_proxy"))) << "an option found nowhere is not logged";
  EXPECT_THAT(out, HasSubstr(" Operating system type: windows\r\n"));
  EXPECT_THAT(out, HasSubstr(" Attachment spool dir: " + root_ + "/Temp/wendrel/attachments\r\n"));
  EXPECT_TRUE(fs::is_directory(root_ + "/Temp/wendrel/scripts"));
  EXPECT_EQ(agent_->wait(milliseconds(200)), std::nullopt) << "the agent keeps running";
}

TEST_F(CliStartupTest, ExistingPidFileIsReplaced) {
  const std::string pidFile = root_ + "/wendrel.pid";
  std::ofstream(pidFile) << "a stale and much longer content of an earlier run\n";
  env_.insert(
      {{"client_id", "c"}, {"client_secret", "s"}, {"api_hostname", "h"}, {"account", "a"}});
  startAgent({"-pidfile", pidFile});
  EXPECT_EQ(readFile(pidFile), std::to_string(agent_->pid()) + "\n");
}

TEST_F(CliStartupTest, LogFileTakesOverFromTheConsole) {
  const std::string logFile = root_ + "/agent.log";
  env_.insert(
      {{"client_id", "c"}, {"client_secret", "s"}, {"api_hostname", "h"}, {"account", "a"}});
  startAgent({"-logfile", logFile}, "Switching logging to");
  const std::string log = waitForFile(logFile, kSpoolDone);
  ASSERT_THAT(log, HasSubstr(kSpoolDone));
  EXPECT_THAT(agent_->out(), EndsWith(" Switching logging to " + logFile + "\r\n"))
      << "the console shows nothing after the switch";
  EXPECT_THAT(log.substr(0, log.find('\n')), EndsWith(" Wendrel10 has started logging here"));
  EXPECT_THAT(log, HasSubstr(" Option client_id from environment: c\n"));
  EXPECT_THAT(log, Not(HasSubstr("\r"))) << "the file has line feeds only";
}

TEST_F(CliStartupTest, StateFileIsLoadedAndLeftAsItWas) {
  const std::string dir = root_ + "/ProgramData/Pallix/Wendrel";
  fs::create_directories(dir);
  const std::string saved =
      "{\"client_id\":\"c1\",\"state\":1,\"shutdown_kind\":\"\",\"script_extra_env\":{\"A\":\"x"
      "\\u0026y\"},\"metrova_hostname\":\"\",\"metrova_id\":\"\",\"metrova_plugins\":{},"
      "\"port\":45000,\"ip_addr\":\"127.0.0.1\",\"mon_features\":\"none\",\"docker_features\":0,"
      "\"docker_host\":\"\",\"enable_login\":\"off\",\"log_level\":1}\n";
  std::ofstream(dir + "/state", std::ios::binary) << saved;
  env_.insert({{"client_secret", "s"}, {"api_hostname", "h"}, {"account", "a"}});
  startAgent({"-client_id=c1"});
  const std::string out = agent_->out();
  EXPECT_THAT(out, HasSubstr(" State file creation time:"));
  EXPECT_THAT(out, HasSubstr(" System boot time:"));
  EXPECT_THAT(out, HasSubstr(" WD10 state loaded from " + dir +
                             "/state: " + saved.substr(0, saved.size() - 1) + "\r\n"));
  EXPECT_THAT(out, HasSubstr(" Log level set to debug\r\n")) << "log_level 1 of the file";
  EXPECT_EQ(readFile(dir + "/state"), saved);
}

TEST_F(CliStartupTest, StateOfAnotherIncarnationIsIgnored) {
  const std::string dir = root_ + "/ProgramData/Pallix/Wendrel";
  fs::create_directories(dir);
  std::ofstream(dir + "/state") << "{\"client_id\":\"old\",\"state\":1}\n";
  env_.insert(
      {{"client_id", "new"}, {"client_secret", "s"}, {"api_hostname", "h"}, {"account", "a"}});
  startAgent({});
  EXPECT_THAT(agent_->out(), HasSubstr(" State file " + dir +
                                       "/state has a client_id from a different incarnation: "
                                       "old\r\n"));
  EXPECT_THAT(agent_->out(), HasSubstr(" This is a fresh boot\r\n"));
}

}  // namespace
}  // namespace wdl::e2e
