// The command line of the real binary: version, usage, option errors and missing options.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "process.h"

namespace wdl::e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

class CliOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = makeTempDir();
    ASSERT_FALSE(root_.empty());
    env_ = agentEnv(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), wendrelBin());
    return runProcess(args, env_);
  }

  std::string root_;
  Env env_;
};

TEST_F(CliOptionsTest, VersionPrintsOnlyTheVersionEvenWithoutRequiredOptions) {
  for (const char* flag : {"-version", "--version", "-version=true"}) {
    RunResult r = run({flag, "not-an-option", "-bogus"});
    EXPECT_EQ(r.exitStatus, 0) << flag;
    EXPECT_THAT(r.out, MatchesRegex("Wendrel [0-9.]+ - [0-9]{4}-[0-9]{2}-[0-9]{2} "
                                    "[0-9]{2}:[0-9]{2}:[0-9]{2} - [0-9a-z]+\n"))
        << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
  EXPECT_FALSE(std::filesystem::exists(root_ + "/Temp")) << "nothing happens besides printing";
}

TEST_F(CliOptionsTest, HelpPrintsUsageAndSucceeds) {
  RunResult r = run({"-h"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("Usage of " + wendrelBin() + ":\n  -account string\n"));
  EXPECT_THAT(r.err,
              HasSubstr("  -client_id string\n    \tPallix OAuth Client ID for this instance\n"));
  EXPECT_THAT(r.err, EndsWith("  -version\n    \tprint version and exit\n"));
}

TEST_F(CliOptionsTest, OptionErrorsPrintMessageAndUsageAndExitWithTwo) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus\n"},
      {{"-debug=maybe"}, "invalid boolean value \"maybe\" for -debug: parse error\n"},
      {{"-client_id"}, "flag needs an argument: -client_id\n"},
  };
  for (const auto& [args, message] : cases) {
    RunResult r = run(args);
    EXPECT_EQ(r.exitStatus, 2) << message;
    EXPECT_EQ(r.out, "") << message;
    EXPECT_THAT(r.err, StartsWith(message + "Usage of ")) << message;
  }
}

TEST_F(CliOptionsTest, MissingRequiredOptionsAreNamedInOrder) {
  const std::pair<Env, std::string> cases[] = {
      {{}, "client_id option is missing"},
      {{{"client_id", "c"}}, "client_secret option is missing"},
      {{{"client_id", "c"}, {"client_secret", "s"}}, "api_hostname option is missing"},
      {{{"client_id", "c"}, {"client_secret", "s"}, {"api_hostname", "h"}},
       "account option is missing"},
  };
  for (const auto& [extra, message] : cases) {
    for (const auto& [name, value] : extra) env_[name] = value;
    RunResult r = run({});
    EXPECT_EQ(r.exitStatus, 1) << message;
    EXPECT_THAT(r.out, EndsWith(" " + message + "\r\n"));
    EXPECT_EQ(r.err, "") << message;
  }
}

}  // namespace
}  // namespace wdl::e2e
