// Start-up run in-process against the real platform layer, with a private environment and a
// catchable exit.
#include "core/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/version.h"
#include "support/log_capture.h"
#include "support/memory_writer.h"
#include "test_support.h"

namespace wdl::core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::ExitCalled;
using testing::FakeOs;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using wdl::testing::LogCapture;
using wdl::testing::logLines;
using wdl::testing::MemoryWriter;

class StartAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = os::defaultOs().makeTempDir("", "wdl-agent-test-");
    ASSERT_TRUE(dir.ok());
    root_ = *dir;
    os_.env = {{"ProgramData", root_ + "/pd"}, {"TEMP", root_ + "/temp"}};
    os_.temp = root_;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::optional<int> start(std::vector<std::string> args) {
    args.insert(args.begin(), "wendrel");
    return startAgent(agent_, args);
  }
  // The exit status of a start-up that must end through the exit.
  int startUntilExit(std::vector<std::string> args) {
    try {
      start(std::move(args));
    } catch (const ExitCalled& exit) {
      return exit.status;
    }
    ADD_FAILURE() << "start-up did not exit";
    return -1;
  }

  FakeOs os_;
  std::string root_;
  std::shared_ptr<MemoryWriter> console_ = std::make_shared<MemoryWriter>();
  std::shared_ptr<MemoryWriter> errorConsole_ = std::make_shared<MemoryWriter>();
  LogCapture log_;  // restores the logger's output after the test
  Agent agent_{os_, console_, errorConsole_};
};

TEST_F(StartAgentTest, VersionPrintsOnlyTheVersion) {
  EXPECT_EQ(start({"-version"}), 0);
  EXPECT_EQ(console_->text(), versionText() + "\n");
  EXPECT_EQ(errorConsole_->text(), "");
  EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(StartAgentTest, UsageAndOptionErrorsEndOnStandardError) {
  EXPECT_EQ(start({"-help"}), 0);
  EXPECT_THAT(errorConsole_->text(), StartsWith("Usage of wendrel:\n"));
  EXPECT_THAT(errorConsole_->text(),
              HasSubstr("(default \"" + root_ + "/pd/Pallix/Wendrel/state\")"));
  EXPECT_EQ(start({"-client_id"}), 2);
  EXPECT_THAT(errorConsole_->text(), HasSubstr("flag needs an argument: -client_id\nUsage of"));
  EXPECT_EQ(console_->text(), "");
}

TEST_F(StartAgentTest, RunsStartUpToTheSpoolDirectories) {
  const std::string stateFile = root_ + "/pd/Pallix/Wendrel/state";
  fs::create_directories(root_ + "/pd/Pallix/Wendrel");
  const std::string saved = "{\"client_id\":\"c1\",\"state\":1}\n";
  std::ofstream(stateFile) << saved;
  os_.env["client_secret"] = "s3cr3tXYZ";
  os_.env["account"] = "7";

  EXPECT_EQ(start({"-client_id", "c1", "--api_hostname=api.test", "-debug"}), std::nullopt);

  const std::string tmp = root_ + "/temp/wendrel";
  EXPECT_THAT(
      logLines(console_->text()),
      ElementsAre(
          versionText(), "Wendrel10 == Wendrelmo == WDL :-)", "Operating system type: windows",
          StartsWith("Running as user: "), "Option client_id from flag: c1",
          "Option client_secret from environment: s3cr3t...",
          "Option api_hostname from flag: api.test", "Option account from environment: 7",
          StartsWith("State file creation time:"), StartsWith("System boot time:"),
          StartsWith("WD10 state loaded from " + stateFile + ": "), "Log level set to debug",
          "Attachment spool dir: " + tmp + "/attachments",
          "Cookbook spool dir: " + tmp + "/cookbooks", "Script spool dir: " + tmp + "/scripts"));
  EXPECT_THAT(console_->text(), HasSubstr("WDL :-)\r\n")) << "console lines end in CR LF";
  EXPECT_EQ(os_.env["client_id"], "c1");
  EXPECT_EQ(agent_.self.agentId().rfind("px-instance-", 0), 0u);
  EXPECT_EQ(agent_.state.snapshot().State, StateOperational);
  EXPECT_TRUE(agent_.state.debugEnabled());
  ASSERT_NE(agent_.finalStateReported, nullptr);
  for (const char* dir : {"attachments", "cookbooks", "scripts"}) {
    EXPECT_EQ(fs::status(tmp + "/" + dir).permissions(), fs::perms::owner_all) << dir;
  }
  std::stringstream content;
  content << std::ifstream(stateFile).rdbuf();
  EXPECT_EQ(content.str(), saved) << "start-up saves nothing before it has run the boot runlist";
}

TEST_F(StartAgentTest, SpoolDirectoryFallsBackToANewTemporaryDirectory) {
  std::ofstream(root_ + "/not-a-dir") << "x";
  os_.env["TEMP"] = root_ + "/not-a-dir";
  os_.env.insert(
      {{"client_id", "c"}, {"client_secret", "s"}, {"api_hostname", "h"}, {"account", "a"}});
  EXPECT_EQ(start({"-boot="}), std::nullopt);
  EXPECT_THAT(agent_.paths.attachmentSpoolDir, StartsWith(root_ + "/wdl-attachments"));
  EXPECT_THAT(agent_.paths.scriptSpoolDir, StartsWith(root_ + "/wdl-scripts"));
  EXPECT_THAT(console_->text(), HasSubstr("Cookbook spool dir: " + root_ + "/wdl-cookbooks"));
}

TEST_F(StartAgentTest, FatalErrorsLogOneLineAndExitWithOne) {
  const std::string missing = root_ + "/missing";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-pidfile", missing + "/pid"},
       "Can't create pidfile " + missing + "/pid: open " + missing +
           "/pid: no such file or directory"},
      {{"-logfile", missing + "/log"},
       "Can't create log file " + missing + "/log: open " + missing +
           "/log: no such file or directory"},
      {{}, "client_id option is missing"},
  };
  for (const auto& [args, message] : cases) {
    MemoryWriter* console = console_.get();
    std::string before = console->text();
    EXPECT_EQ(startUntilExit(args), 1) << message;
    EXPECT_EQ(logLines(console->text().substr(before.size())).back(), message);
  }
}

TEST_F(StartAgentTest, SelfCheckKeepsTheLogOnStandardErrorAndPrefixesFatalErrors) {
  std::ofstream(root_ + "/temp") << "x";  // neither the spool dirs nor their fallbacks can exist
  os_.temp = root_ + "/none";
  os_.env.insert(
      {{"client_id", "c"}, {"client_secret", "s"}, {"api_hostname", "h"}, {"account", "a"}});
  EXPECT_EQ(startUntilExit({"-selfcheck"}), 1);
  EXPECT_EQ(console_->text(), "");
  std::vector<std::string> lines = log_.lines();
  EXPECT_THAT(lines, ::testing::Contains("WDL running in self-check mode: talk to PX then exit"));
  EXPECT_THAT(lines, ::testing::Contains("Not using state: acting like a fresh boot"));
  EXPECT_EQ(lines.back(), "Self-check failed: Failed to create  dir for attachments: mkdir " +
                              root_ + "/none/wdl-attachmentsXXXXXX: no such file or directory");
}

}  // namespace
}  // namespace wdl::core
