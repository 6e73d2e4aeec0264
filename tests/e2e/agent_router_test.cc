// The router connection of the real binary: the self-check against a healthy and a refusing
// router, and messages pushed over a live connection being acknowledged and de-duplicated.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_fixture.h"

namespace wdl::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class AgentRouterTest : public AgentSimTest {
 protected:
  // Waits until the simulator's router has recorded `count` acknowledgements.
  std::vector<std::string> awaitAcks(size_t count) {
    std::vector<std::string> acks;
    eventually(
        [&] {
          auto r = sim->router();
          if (r.ok()) acks = r->acks;
          return acks.size() >= count;
        },
        kAgentTimeout);
    return acks;
  }
};

TEST_F(AgentRouterTest, SelfCheckSucceedsAgainstAHealthyRouter) {
  startAgent({"-selfcheck"});
  std::optional<int> status = agent->wait(kAgentTimeout);
  ASSERT_EQ(status, 0) << agent->err();
  EXPECT_THAT(agent->err(), HasSubstr(" Self-check succeeded\n"));
  EXPECT_EQ(agent->out(), "") << "in self-check mode the log stays on standard error";
  auto router = sim->router();
  ASSERT_TRUE(router.ok()) << router.error().message();
  ASSERT_FALSE(router->connections.empty());
  EXPECT_TRUE(received("/api/audit_entries").empty()) << "no log entry in self-check mode";
  EXPECT_FALSE(std::filesystem::exists(root_ + "/ProgramData/Pallix/Wendrel/state"))
      << "the self-check leaves the state file alone";
}

TEST_F(AgentRouterTest, SelfCheckFailsWhenTheRouterRefuses) {
  ASSERT_FALSE(sim->refuseRouter(403, "not for you"));
  startAgent({"-selfcheck"});
  std::optional<int> status = agent->wait(kAgentTimeout);
  ASSERT_EQ(status, 1) << agent->err();
  EXPECT_THAT(agent->err(), HasSubstr("WS: Websocket connection check failed - retrying"));
  EXPECT_THAT(agent->err(), HasSubstr(" Self-check failed: Websocket self-test failed: Websocket "
                                      "connection not open\n"));
  EXPECT_THAT(agent->err(), Not(HasSubstr("Self-check succeeded")));
}

TEST_F(AgentRouterTest, PushedMessagesAreAcknowledgedAndDuplicatesDropped) {
  startAgent();
  ASSERT_TRUE(awaitOutput("Opening Websocket to wss://" + apiHost() + "/router/connect"));
  ASSERT_TRUE(eventually(
      [&] {
        auto r = sim->router();
        return r.ok() && r->openConnections() == 1;
      },
      kAgentTimeout));

  // No handler is registered for these: each is acknowledged, the duplicate is then dropped
  // before dispatch, the others reach the no-handler path.
  ASSERT_TRUE(sim->pushRouterMessage(routerMessage("u-1", "Push", "/nothing/here")).ok());
  ASSERT_TRUE(sim->pushRouterMessage(routerMessage("u-1", "Push", "/nothing/here")).ok());
  ASSERT_TRUE(sim->pushRouterMessage(routerMessage("u-2", "Request", "/nothing/else")).ok());
  EXPECT_THAT(awaitAcks(3), ElementsAre("u-1", "u-1", "u-2"));
  ASSERT_TRUE(awaitOutput("WS: no handler for 'Request /nothing/else'"));
  EXPECT_EQ(occurrences(agent->out(), "WS: no handler for 'Push /nothing/here'"), 1u)
      << agent->out();
  EXPECT_EQ(occurrences(agent->out(), "WS: Duplicate message Push /nothing/here"), 1u)
      << agent->out();
}

}  // namespace
}  // namespace wdl::e2e
