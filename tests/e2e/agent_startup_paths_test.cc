// Start-up steps of the real binary that only log, or end the run, when something is off: a
// recording file that cannot be opened, a proxy setting that cannot be parsed, and managed login
// started on every router connection unless the state switches it off ("off", also its default).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "agent_fixture.h"

namespace wdl::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kLoginLine[] =
    "Managed login disabled: No path for the NSS login policy file has been defined for this OS";

class AgentStartupPathsTest : public AgentSimTest {
 protected:
  // The agent on an operational state file that also holds `enableLogin`.
  void startWithLogin(const std::string& enableLogin) {
    const std::string stateFile = root_ + "/login-state.json";
    std::ofstream(stateFile) << "{\"client_id\":\"" << kClientId
                             << "\",\"state\":1,\"enable_login\":\"" << enableLogin << "\"}\n";
    startAgent({"-boot", stateFile});
  }

  // Waits for the n-th router connection to be open.
  ::testing::AssertionResult awaitConnections(size_t n) {
    if (eventually(
            [&] {
              auto router = sim->router();
              return router.ok() && router->connections.size() >= n &&
                     router->openConnections() == 1;
            },
            kAgentTimeout)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no router connection #" << n << "; out:\n"
                                         << agent->out();
  }
};

TEST_F(AgentStartupPathsTest, ARecordingFileThatCannotBeOpenedIsLoggedAndIgnored) {
  startOperationalAgent({"-record", root_ + "/no-such-dir/recording.txt"});
  ASSERT_TRUE(awaitOutput("Entering main loop"));
  EXPECT_THAT(agent->out(), HasSubstr(" Error opening recording file: open " + root_ +
                                      "/no-such-dir/recording.txt: no such file or directory, "
                                      "ignoring....\r\n"));
  EXPECT_EQ(agent->wait(std::chrono::milliseconds(0)), std::nullopt) << "the agent runs on";
}

TEST_F(AgentStartupPathsTest, AProxyThatCannotBeParsedEndsStartUp) {
  startOperationalAgent({"-http_proxy", "proxy%zz:3128"});
  ASSERT_EQ(agent->wait(kAgentTimeout), 1) << agent->out();
  EXPECT_THAT(agent->out(), HasSubstr(" Unable to parse proxy url proxy%zz:3128: parse "
                                      "\"http://proxy%zz:3128\": invalid URL escape \"%zz\"\r\n"));
  EXPECT_TRUE(received("/api/oauth2").empty()) << "nothing is asked of the platform";
}

TEST_F(AgentStartupPathsTest, EveryRouterConnectionStartsManagedLogin) {
  startWithLogin("on");
  ASSERT_TRUE(awaitConnections(1));
  ASSERT_TRUE(awaitOutput(kLoginLine));
  ASSERT_FALSE(sim->closeRouter());
  ASSERT_TRUE(awaitConnections(2));
  ASSERT_TRUE(eventually([&] { return occurrences(agent->out(), kLoginLine) >= 2; }, kAgentTimeout))
      << agent->out();
}

TEST_F(AgentStartupPathsTest, ManagedLoginSwitchedOffIsNotStarted) {
  startWithLogin("off");
  ASSERT_TRUE(awaitConnections(1));
  ASSERT_FALSE(sim->closeRouter());
  ASSERT_TRUE(awaitConnections(2));
  ASSERT_TRUE(awaitOutput("Entering main loop"));
  EXPECT_THAT(agent->out(), Not(HasSubstr("Managed login")));
}

}  // namespace
}  // namespace wdl::e2e
