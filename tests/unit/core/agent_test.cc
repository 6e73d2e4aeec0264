// Start-up run in-process against the real platform layer, with a private environment and a
// catchable exit.
#include "core/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/printf_format.h"
#include "core/paths.h"
#include "core/version.h"
#include "support/log_capture.h"
#include "support/memory_writer.h"
#include "test_support.h"

namespace wdl::core {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using testing::ExitCalled;
using testing::FakeOs;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::PerOs;
using ::testing::StartsWith;
using testing::windowsText;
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

  // Everything that can go: the audit spool's files stay open for the life of the process, and
  // Windows removes no open file (the library's remove_all spins on one there).
  void TearDown() override {
    std::error_code ignored;  // a leftover in the temporary directory fails no test
    std::vector<fs::path> found;
    for (fs::recursive_directory_iterator it(root_, ignored), end; !ignored && it != end;
         it.increment(ignored)) {
      found.push_back(it->path());
    }
    for (auto path = found.rbegin(); path != found.rend(); ++path) fs::remove(*path, ignored);
    fs::remove(root_, ignored);
  }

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
              HasSubstr(printf_format::sprintf("(default %q)",
                                               joinPath(root_, "pd/Pallix/Wendrel/state"))));
  EXPECT_EQ(start({"-client_id"}), 2);
  EXPECT_THAT(errorConsole_->text(), HasSubstr("flag needs an argument: -client_id\nUsage of"));
  EXPECT_EQ(console_->text(), "");
}

TEST_F(StartAgentTest, RunsStartUpToTheSpoolDirectories) {
  const std::string stateFile = joinPath(root_, "pd/Pallix/Wendrel/state");
  fs::create_directories(root_ + "/pd/Pallix/Wendrel");
  const std::string saved = "{\"client_id\":\"c1\",\"state\":1}\n";
  std::ofstream(stateFile) << saved;
  os_.env["client_secret"] = "s3cr3tXYZ";
  os_.env["account"] = "7";

  EXPECT_EQ(start({"-client_id", "c1", "--api_hostname=api.test", "-debug"}), std::nullopt);

  const std::string tmp = joinPath(root_, "temp/wendrel");
  EXPECT_THAT(
      logLines(console_->text()),
      ElementsAre(versionText(), "Wendrel10 == Wendrelmo == WDL :-)",
                  "Operating system type: windows", StartsWith("Running as user: "),
                  "Option client_id from flag: c1",
                  "Option client_secret from environment: s3cr3t...",
                  "Option api_hostname from flag: api.test", "Option account from environment: 7",
                  StartsWith("State file creation time:"), StartsWith("System boot time:"),
                  StartsWith("WD10 state loaded from " + stateFile + ": "),
                  "Log level set to debug", "Attachment spool dir: " + joinPath(tmp, "attachments"),
                  "Cookbook spool dir: " + joinPath(tmp, "cookbooks"),
                  "Script spool dir: " + joinPath(tmp, "scripts")));
  EXPECT_THAT(console_->text(), HasSubstr("WDL :-)\r\n")) << "console lines end in CR LF";
  EXPECT_EQ(os_.env["client_id"], "c1");
  EXPECT_EQ(agent_.self.agentId().rfind("px-instance-", 0), 0u);
  EXPECT_EQ(agent_.state.snapshot().State, StateOperational);
  EXPECT_TRUE(agent_.state.debugEnabled());
  ASSERT_NE(agent_.finalStateReported, nullptr);
  for (const char* dir : {"attachments", "cookbooks", "scripts"}) {
#ifdef _WIN32
    EXPECT_THAT(testing::allowedTrustees(joinPath(tmp, dir)),
                AllOf(Contains("OW"), Each(AnyOf("SY", "BA", "OW"))))
        << dir;
#else
    EXPECT_EQ(fs::status(joinPath(tmp, dir)).permissions(), fs::perms::owner_all) << dir;
#endif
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
  EXPECT_THAT(agent_.paths.attachmentSpoolDir, StartsWith(joinPath(root_, "wdl-attachments")));
  EXPECT_THAT(agent_.paths.scriptSpoolDir, StartsWith(joinPath(root_, "wdl-scripts")));
  EXPECT_THAT(console_->text(),
              HasSubstr("Cookbook spool dir: " + joinPath(root_, "wdl-cookbooks")));
}

TEST_F(StartAgentTest, FatalErrorsLogOneLineAndExitWithOne) {
  const std::string missing = root_ + "/missing";
  // The pid file goes through the platform layer, which words the failure as its system does;
  // the log file through the C library, whose words are the same on both.
  const PerOs noPidDir{"no such file or directory", windowsText(testing::kPathNotFound)};
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-pidfile", missing + "/pid"},
       "Can't create pidfile " + missing + "/pid: open " + missing + "/pid: " + noPidDir.here()},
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
  // The POSIX layer names the directory's pattern, the Windows one the last name it tried.
  const std::string failed =
      "Self-check failed: Failed to create  dir for attachments: mkdir " + root_ + "/none";
  const PerOs start{failed + "/wdl-attachmentsXXXXXX", failed + "\\wdl-attachments"};
  const PerOs end{": no such file or directory", ": " + windowsText(testing::kPathNotFound)};
  EXPECT_THAT(lines.back(), AllOf(StartsWith(start.here()), EndsWith(end.here())));
}

}  // namespace
}  // namespace wdl::core
