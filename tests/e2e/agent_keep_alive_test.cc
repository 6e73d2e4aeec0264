// The keep-alive reporter of a Halvorn instance against the simulator's keep-alive service: the
// first call at start-up, a resurrection answer that establishes the agent again, and the death
// notice of a decommission, repeated until the service takes it.
#include <gmock/gmock.h>

#include "agent_fixture.h"

namespace wdl::e2e {
namespace {

using ::testing::HasSubstr;

// Turns the demo instance into one with keep-alive attributes before each test. The simulator
// plays the keep-alive service too, on the port that also answers for metadata, so one harness
// sees the API traffic and the keep-alive calls.
class KeepAliveTest : public AgentSimTest {
 protected:
  // The base SetUp() has to run first: it creates root_, fills env_ and starts `sim`, which
  // serviceUrl() and the setters below use. The agent gets env_ when startAgent() launches it, so
  // later changes would not reach it.
  void SetUp() override {
    AgentSimTest::SetUp();
    env_["WDL_SHUTDOWN_LOG"] = root_ + "/shutdown-calls";
    Result<Json> scenario = parseJson(SimHarness::demoScenario());
    ASSERT_TRUE(scenario.ok());
    // Copied from the scenario the simulator already plays, so that only the cloud attributes
    // differ from the demo.
    Json instance = (*scenario)["instance"];
    instance["cloud_specific_attributes"] = {{"keep_alive_url", serviceUrl()},
                                             {"keep_alive_id", "ka-0001"}};
    ASSERT_FALSE(sim->setInstance(instance));
    // The braces decide the JSON type: a list made up only of pairs that begin with a string
    // becomes an object, any other list an array. So "data" stays positional, and the order and
    // the nulls matter. Its lists are empty, which leaves the decommission no script to run.
    Json empty = {{"json_class", "Pallix::ExecutableBundle"},
                  {"data",
                   {Json::array(), nullptr, 0, nullptr, Json::array(), Json::array(), nullptr,
                    {{"json_class", "Pallix::RunlistPolicy"},
                     {"data", {"decommission", "decommission", 0}}},
                    nullptr}}};
    ASSERT_FALSE(sim->setBundles(Json{{"decommission", empty}}));
  }

  std::string serviceUrl() const { return "http://" + sim->metadataHost(); }

  // The service's calls so far, as "alive ka-0001" and "dead ka-0001".
  std::vector<std::string> serviceCalls() {
    std::vector<std::string> out;
    auto r = sim->call("GET", "/_sim/keepalive");
    // A failed query or an unreadable answer gives an empty list, which then fails the caller's
    // comparison instead of stopping here.
    if (!r.ok()) return out;
    Result<Json> j = parseJson(r->body);
    if (!j.ok()) return out;
    for (const Json& c : (*j)["calls"]) out.push_back(c["kind"].get<std::string>() + " " +
                                                      c["id"].get<std::string>());
    return out;
  }

  // Counted at the simulator because the agent's output already holds the success text of the
  // first declaration, so waiting for that text would not prove a second one. A failed query
  // counts as 0, which just makes the caller poll again.
  size_t declarations() {
    auto calls = sim->calls();
    if (!calls.ok()) return 0;
    size_t n = 0;
    for (const SimCall& c : *calls) n += c.kind == "declare";
    return n;
  }
};

TEST_F(KeepAliveTest, ResurrectionEstablishesTheAgentAgain) {
  // Set before the agent starts, because its first call at start-up is the one that must get the
  // resurrection answer.
  auto set = sim->call("POST", "/_sim/keepalive", R"({"resurrected_answers":1})");
  ASSERT_TRUE(set.ok() && set->status == 200);
  startOperationalAgent();
  ASSERT_TRUE(awaitOutput("Halvorn Keep-alive: instance got resurrected"));
  EXPECT_THAT(agent->out(), HasSubstr("Decoded cloud-specific-attributes: {URL:" + serviceUrl() +
                                      " ID:ka-0001}"));
  EXPECT_THAT(agent->out(), HasSubstr("Keep-alive daemon starting url:" + serviceUrl() +
                                      " id:ka-0001"));
  EXPECT_EQ(serviceCalls(), std::vector<std::string>{"alive ka-0001"});
  auto alive = received("/alive/");
  ASSERT_EQ(alive.size(), 1u);
  EXPECT_EQ(alive[0].method, "POST");
  EXPECT_EQ(alive[0].query, "1=1");
  // Established again: the instance looked up and the agent declared once more.
  EXPECT_TRUE(eventually([&] { return declarations() == 2; }, kAgentTimeout));
}

TEST_F(KeepAliveTest, FailedDeathNoticeIsRepeatedUntilTaken) {
  // The fault names the death path only, so the start-up call to the same service still succeeds.
  ASSERT_TRUE(sim->setFault(statusFault("/dead/ka-0001", 500, "busy", 2)).ok());
  startOperationalAgent();
  ASSERT_TRUE(awaitOutput("Halvorn Keep-alive successful"));
  // The decommission request travels over the router connection, so the agent must have one open
  // before the message is pushed.
  ASSERT_TRUE(eventually(
      [&] {
        auto r = sim->router();
        return r.ok() && r->openConnections() > 0;
      },
      kAgentTimeout));
  ASSERT_TRUE(sim->pushRouterMessage(routerMessage("d-1", "Request",
                                                   "/instance_scheduler/schedule_decommission",
                                                   Json{{"kind", "terminate"}}))
                  .ok());
  ASSERT_TRUE(awaitOutput("Halvorn death notice failed: 500 Internal Server Error url=" +
                          serviceUrl()));
  // Sent again at once (500 again), then 2 s later it is taken.
  ASSERT_TRUE(awaitOutput("Halvorn death notice successful"));
  auto dead = received("/dead/");
  ASSERT_EQ(dead.size(), 3u);
  EXPECT_EQ(dead[0].status, 500);
  EXPECT_EQ(dead[1].status, 500);
  EXPECT_EQ(dead[2].status, 200);
  // The bound is a little under 2 s because the times are taken when requests arrive, not when the
  // agent sends them.
  EXPECT_GE(dead[2].time - dead[1].time, 1.9);
  // Three requests but one "dead" call: those answered by the fault never count as taken by the
  // service.
  EXPECT_EQ(serviceCalls(), (std::vector<std::string>{"alive ka-0001", "dead ka-0001"}));
}

}  // namespace
}  // namespace wdl::e2e
