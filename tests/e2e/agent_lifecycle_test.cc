// The lifecycle of the real binary: the boot runlist and its states, the re-report after a
// restart, the orderly end on SIGTERM, and the router's lifecycle requests (decommission with
// the shutdown stand-in, reboot, ping, statistics).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "agent_fixture.h"

namespace wdl::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A runlist with no executables on thread "boot".
Json emptyBundle(const std::string& name) {
  return Json{{"json_class", "Pallix::ExecutableBundle"},
              {"data",
               {Json::array(), nullptr, 0, nullptr, Json::array(), Json::array(), nullptr,
                {{"json_class", "Pallix::RunlistPolicy"}, {"data", {name, name, 0}}},
                nullptr}}};
}

class AgentLifecycleTest : public AgentSimTest {
 protected:
  void SetUp() override {
    AgentSimTest::SetUp();
    stateFile = root_ + "/wdl-state.json";
    shutdownLog = root_ + "/shutdown-calls";
    env_["WDL_SHUTDOWN_LOG"] = shutdownLog;
    ASSERT_FALSE(sim->setBundles(Json{{"boot", emptyBundle("boot")},
                                      {"decommission", emptyBundle("decommission")}}));
  }

  void start() { startAgent({"-boot", agentPath(stateFile)}); }

  std::vector<std::string> statesSoFar() {
    std::vector<std::string> out;
    auto list = sim->states();
    if (!list.ok()) return out;
    for (const SimStateRecord& r : *list) out.push_back(r.kind ? r.state + "/" + *r.kind : r.state);
    return out;
  }

  // Waits for the replies of the router and returns the result of the last one.
  Json awaitReply(size_t count) {
    Json result;
    eventually(
        [&] {
          auto r = sim->router();
          if (!r.ok() || r->replies.size() < count) return false;
          result = r->replies[count - 1]["data"]["result"];
          return true;
        },
        kAgentTimeout);
    return result;
  }

  // Pushes a request once the router connection is up.
  void push(const std::string& uuid, const std::string& path, const Json& data) {
    ASSERT_TRUE(eventually(
        [&] {
          auto r = sim->router();
          return r.ok() && r->openConnections() > 0;
        },
        kAgentTimeout));
    ASSERT_TRUE(sim->pushRouterMessage(routerMessage(uuid, "Request", path, data)).ok());
  }

  std::string stateFile;
  std::string shutdownLog;
};

TEST_F(AgentLifecycleTest, EmptyBootRunlistMakesTheInstanceOperationalOnceAcrossRestarts) {
  start();
  ASSERT_TRUE(awaitOutput("Entering main loop"));
  EXPECT_THAT(statesSoFar(), ElementsAre("booting", "operational"));
  EXPECT_THAT(readFile(stateFile), HasSubstr("\"state\":1"));
  EXPECT_THAT(agent->out(), HasSubstr("*** Starting runlist 'boot' with 0 executables on thread 'boot'"));

  // SIGTERM ends the agent in order: state saved, entries flushed, status 0.
  ASSERT_EQ(terminateAgent(), 0);
  std::optional<int> status = agent->wait(kAgentTimeout);
  EXPECT_EQ(status, 0) << agent->out();
  EXPECT_THAT(agent->out(), HasSubstr("Received SIGTERM signal, starting to shut down"));
  EXPECT_THAT(agent->out(), HasSubstr("Windows shutdown done outside of Pallix - skipping decommission scripts."));

  // A restart within the same boot does not run the runlist again and reports the state again.
  start();
  ASSERT_TRUE(awaitOutput("Entering main loop"));
  EXPECT_THAT(agent->out(),
              HasSubstr("Not running boot bundle because state is already >= StateOperational"));
  EXPECT_THAT(agent->out(), Not(HasSubstr("Starting runlist")));
  EXPECT_THAT(statesSoFar(), ElementsAre("booting", "operational", "operational"));
}

TEST_F(AgentLifecycleTest, DecommissionWithRebootRunsTheRunlistReportsAndShutsDown) {
  start();
  ASSERT_TRUE(awaitOutput("Entering main loop"));
  push("d-1", "/instance_scheduler/schedule_decommission", Json{{"kind", "reboot"}, {"user_id", 12}});
  EXPECT_EQ(awaitReply(1).dump(), R"({"data":[0,null],"json_class":"Pallix::OperationResult"})");
  ASSERT_TRUE(eventually([&] { return !readFile(shutdownLog).empty(); }, kAgentTimeout));
  EXPECT_EQ(readFile(shutdownLog), "/r /c Shutdown by Wendrel10 /t 120\n");
  EXPECT_THAT(agent->out(), HasSubstr("*** Starting runlist 'decommission' with 0 executables on thread 'decommission'"));
  EXPECT_THAT(agent->out(), HasSubstr("issued by PX user id=12, telling OS to shut down"));
  ASSERT_TRUE(eventually([&] { return statesSoFar().size() >= 4; }, kAgentTimeout));
  EXPECT_THAT(statesSoFar(), ::testing::IsSupersetOf({"decommissioning", "decommissioned/reboot"}));

  // The system's termination signal follows; the router's reboot request lets the agent end at once.
  ASSERT_EQ(terminateAgent(), 0);
  ASSERT_TRUE(awaitOutput("Windows shutdown in progress"));
  push("r-1", "/instance_services/reboot", Json::object());
  std::optional<int> status = agent->wait(kAgentTimeout);
  EXPECT_EQ(status, 0);
  EXPECT_THAT(readFile(stateFile), HasSubstr("\"shutdown_kind\":\"reboot\""));
}

TEST_F(AgentLifecycleTest, PingAndStatisticsRequestsAreAnswered) {
  start();
  ASSERT_TRUE(awaitOutput("Entering main loop"));
  push("p-1", "/agent_manager/ping", Json::object());
  Json ping = awaitReply(1);
  EXPECT_EQ(ping["json_class"], "Pallix::OperationResult");
  EXPECT_EQ(ping["data"][0], 0);
  EXPECT_EQ(ping["data"][1]["client"], "auth: true");
  EXPECT_EQ(ping["data"][1]["version"], agentVersionText());
  push("s-1", "/agent_manager/stats", Json::object());
  Json stats = awaitReply(2);
  EXPECT_EQ(stats["data"][1]["name"], "instance");
  EXPECT_EQ(stats["data"][1]["version"], 24);
  EXPECT_GT(stats["data"][1]["memory"].get<uint64_t>(), 0u);

  push("b-1", "/instance_scheduler/schedule_bundle", Json{{"json_class", "Pallix::Nothing"}});
  Json refused = awaitReply(3);
  EXPECT_EQ(refused["data"][0], 1);
  EXPECT_THAT(refused["data"][1].get<std::string>(), HasSubstr("Error parsing executable bundle: "));
}

// Requests with holes in them: each gets its answer or a clear line, the agent stays up and
// a decommission repeated after the first has ended runs again.
TEST_F(AgentLifecycleTest, MalformedAndRepeatedRequestsAreAnsweredAndTheAgentStaysUp) {
  start();
  ASSERT_TRUE(awaitOutput("Entering main loop"));
  auto replyTo = [&](const std::string& path, const Json& data) {
    auto uuid = sim->sendRouterRequest(path, data);
    EXPECT_TRUE(uuid.ok());
    std::string text;
    eventually(
        [&] {
          auto r = sim->router();
          std::optional<std::string> t = r.ok() ? r->replyTextTo(uuid.ok() ? *uuid : "") : std::nullopt;
          if (t) text = *t;
          return t.has_value();
        },
        kAgentTimeout);
    return text;
  };
  const std::string success = R"("result":{"json_class":"Pallix::OperationResult","data":[0,null]})";

  EXPECT_THAT(replyTo("/instance_scheduler/schedule_bundle",
                      Json{{"json_class", "Pallix::ExecutableBundle"}, {"data", "x"}}),
              HasSubstr(R"("result":{"json_class":"Pallix::OperationResult","data":[1,"Error parsing executable bundle: )"));
  for (int i = 0; i < 20; ++i) {
    EXPECT_THAT(replyTo("/instance_services/reboot", Json::object()), HasSubstr(success));
  }

  // A kind that is not text powers off without the decommissioned report.
  EXPECT_THAT(replyTo("/instance_scheduler/schedule_decommission",
                      Json{{"kind", 5}, {"user_id", "twelve"}}),
              HasSubstr(success));
  ASSERT_TRUE(eventually([&] { return !readFile(shutdownLog).empty(); }, kAgentTimeout));
  EXPECT_THAT(agent->out(), HasSubstr("Received decommissioning request for '' issued by PX user id=unknown"));
  ASSERT_TRUE(awaitOutput("Not reporting state transition to decommissioned because we have no shutdown-kind to report"));

  EXPECT_THAT(statesSoFar(), Not(::testing::Contains(HasSubstr("decommissioned"))));

  // A request after the first sequence has ended runs again, with its own kind. The sequence ends
  // once the shutdown command has returned, after it wrote its log: until then (under Wine a
  // while) a request is refused.
  std::string second;
  ASSERT_TRUE(eventually(
      [&] {
        second = replyTo("/instance_scheduler/schedule_decommission", Json{{"kind", "reboot"}});
        if (second.find(success) != std::string::npos) return true;
        EXPECT_THAT(second, HasSubstr("Refusing decommissioning request for 'reboot': a "
                                      "decommission is already running"));
        return false;
      },
      kAgentTimeout))
      << second;
  ASSERT_TRUE(eventually(
      [&] { return readFile(shutdownLog).find("/r ") != std::string::npos; }, kAgentTimeout));
  EXPECT_EQ(readFile(shutdownLog),
            "/s /c Shutdown by Wendrel10 /t 120\n/r /c Shutdown by Wendrel10 /t 120\n");

  // Still up and answering; the reboot requests nobody took do not hold up the end.
  auto ping = sim->sendRouterRequest("/agent_manager/ping");
  ASSERT_TRUE(ping.ok());
  ASSERT_TRUE(
      eventually([&] { return sim->router()->replyTextTo(*ping).has_value(); }, kAgentTimeout));
  EXPECT_THAT(statesSoFar(), ::testing::Contains("decommissioned/reboot"));
  ASSERT_EQ(terminateAgent(), 0);
  EXPECT_EQ(agent->wait(kAgentTimeout), 0) << agent->out();
}

}  // namespace
}  // namespace wdl::e2e
