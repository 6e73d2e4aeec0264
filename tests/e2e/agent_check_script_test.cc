// The PowerShell check script at start-up, seen from outside: the stand-in on PATH records the
// arguments it is given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "agent_fixture.h"

namespace wdl::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

class AgentCheckScriptTest : public AgentSimTest {
 protected:
  void SetUp() override {
    AgentSimTest::SetUp();
    argvFile_ = root_ + "/powershell-argv";
    env_["WDL_PS_ARGV_FILE"] = argvFile_;
  }

  // The arguments of every call the stand-in received, one after the other.
  std::vector<std::string> recordedArguments() const {
    std::vector<std::string> args;
    std::string all = readFile(argvFile_);
    for (size_t at = 0, end; (end = all.find('\0', at)) != std::string::npos; at = end + 1) {
      args.push_back(all.substr(at, end - at));
    }
    return args;
  }

  std::string argvFile_;
};

TEST_F(AgentCheckScriptTest, RunsOnceWithTheFixedOptionsAndIsRemovedAfterwards) {
  startOperationalAgent();  // no boot runlist: the check script is the only script
  ASSERT_TRUE(awaitOutput("Entering main loop"));
  const std::string spool = root_ + "/Temp/wendrel/scripts/";
  // The script's path as the agent names it; under Windows with backslashes, which the pattern
  // takes literally.
  std::string spoolPattern;
  for (char c : agentPath(spool))
    spoolPattern += c == '\\' ? std::string("\\\\") : std::string(1, c);
  EXPECT_THAT(
      recordedArguments(),
      ElementsAre("-NoLogo", "-NonInteractive", "-NoProfile", "-ExecutionPolicy", "bypass",
                  "-InputFormat", "text", "-OutputFormat", "text", "-Command",
                  MatchesRegex("\\$OutputEncoding = New-Object -typename "
                               "System\\.Text\\.UTF8Encoding; \\[Console\\]::OutputEncoding = "
                               "\\$OutputEncoding; & '" +
                               spoolPattern + "wdl-[^/\\\\']+[/\\\\]__script-dummy\\.ps1'")));
  EXPECT_THAT(agent->out(), HasSubstr("    Started powershell pid="));
  EXPECT_TRUE(std::filesystem::is_empty(spool)) << "the script's directory is removed";
}

TEST_F(AgentCheckScriptTest, NorrSkipsIt) {
  startOperationalAgent({"-norr"});
  ASSERT_TRUE(awaitOutput("Entering main loop"));
  EXPECT_TRUE(recordedArguments().empty());
  EXPECT_THAT(agent->out(), Not(HasSubstr("Started powershell")));
}

}  // namespace
}  // namespace wdl::e2e
