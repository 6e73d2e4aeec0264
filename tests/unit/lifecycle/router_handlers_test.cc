#include "lifecycle/router_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/log_capture.h"
#include "unit/lifecycle/lifecycle_fakes.h"

namespace wdl::lifecycle {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class RecordingReplier : public pxclient::WSReplier {
 public:
  Error WSSendRaw(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mu);
    sent.push_back(message);
    return Error();
  }
  std::string replyFrom() override { return "px-router-id"; }
  Clock& replyClock() override { return clock; }
  Logger& replyLog() override { return stdLog(); }

  // The "result" of every reply so far, as JSON text.
  std::vector<std::string> results() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (const std::string& s : sent) {
      out.push_back(OrderedJson::parse(s)["event"]["data"]["result"].dump());
    }
    return out;
  }

  std::mutex mu;  // guards sent
  std::vector<std::string> sent;
  FakeClock clock;
};

class RouterHandlersTest : public ::testing::Test {
 protected:
  RouterHandlersTest() : lifecycle(world.deps()) {
    deps.lifecycle = &lifecycle;
    deps.osType = "windows";
    deps.enqueueBundle = world.deps().enqueueBundle;
    deps.fetchExecutableBundle = [this](const Json& data) {
      executes.push_back(data);
      return executeResult;
    };
    deps.setShutdownKind = world.deps().state.setShutdownKind;
    deps.updateLoginPolicy = [this](const Json& data) { policies.push_back(data); };
    StatsDeps s;
    s.clock = &world.clock;
    s.agentId = "px-instance-abc";
    s.versionText = "Wendrel 10.0.0";
    s.startTime = world.clock.wallNow();
    s.hostname = [] { return std::string("web-1"); };
    s.memoryBytes = [] { return uint64_t{10 * 1024 + 1000}; };
    s.authOK = [] { return true; };
    s.debugEnabled = [] { return false; };
    s.wsSendRaw = [](const std::string&) { return Error(); };
    stats = std::make_unique<Stats>(s);
    deps.stats = stats.get();
    registerLifecycleHandlers(table, deps);
  }

  void dispatch(const std::string& key, Json data) {
    pxclient::WSMessage msg;
    msg.cl = &replier;
    msg.From = "rs-router-7";
    msg.Data = std::move(data);
    ASSERT_EQ(table.count(key), 1u) << key;
    table.at(key)(msg);
  }

  wdl::testing::LogCapture log;
  LifecycleWorld world;
  Lifecycle lifecycle;
  RouterHandlerDeps deps;
  std::unique_ptr<Stats> stats;
  pxclient::WSDispatch table;
  RecordingReplier replier;
  std::vector<Json> executes;
  Error executeResult;
  std::vector<Json> policies;
};

TEST_F(RouterHandlersTest, OperationResultsInTheirExactForm) {
  EXPECT_EQ(successResult().dump(), R"({"json_class":"Pallix::OperationResult","data":[0,null]})");
  EXPECT_EQ(errorResult("bad \"x\"").dump(),
            R"({"json_class":"Pallix::OperationResult","data":[1,"bad \"x\""]})");
  EXPECT_EQ(table.size(), 7u);
}

TEST_F(RouterHandlersTest, ScheduleBundleRepliesThenRunsOrRepliesTheParseError) {
  dispatch("Request /instance_scheduler/schedule_bundle", Json{{"json_class", "Pallix::Nope"}});
  ASSERT_EQ(replier.results().size(), 1u);
  EXPECT_THAT(replier.results()[0],
              HasSubstr(R"("data":[1,"Error parsing executable bundle: )"));
  EXPECT_TRUE(log.contains("Error parsing executable bundle: "));
  EXPECT_TRUE(world.enqueued.empty());

  Json bundle = {{"json_class", "Pallix::ExecutableBundle"},
                 {"data",
                  {Json::array(), nullptr, 0, nullptr, Json::array(), Json::array(), nullptr,
                   {{"json_class", "Pallix::RunlistPolicy"}, {"data", {"list", "t1", 0}}},
                   nullptr}}};
  world.run = [this](auto&, bool) {
    EXPECT_EQ(replier.results().size(), 2u);  // answered before the run
    return exec::execBundleScriptError;
  };
  dispatch("Request /instance_scheduler/schedule_bundle", bundle);
  EXPECT_EQ(replier.results()[1], successResult().dump());
  ASSERT_EQ(world.enqueued.size(), 1u);
  EXPECT_FALSE(world.enqueued[0].second);
  EXPECT_TRUE(log.contains("Error running executable bundle: Script returned non-zero"));
}

TEST_F(RouterHandlersTest, ExecuteAndLoginPolicyPushesArePassedOnUnanswered) {
  executeResult = Error::New("Schedule failed: 500");
  dispatch("Push /instance_scheduler/execute", Json{{"recipe", "x"}});
  dispatch("Push /instance_services/update_login_policy", Json{{"users", Json::array()}});
  EXPECT_EQ(executes.size(), 1u);
  EXPECT_EQ(policies.size(), 1u);
  EXPECT_TRUE(replier.results().empty());
  EXPECT_TRUE(log.contains("Request to execute script: map[string]interface {}{\"recipe\":\"x\"}"));
  EXPECT_TRUE(log.contains("Error fetching bundle to execute script: Schedule failed: 500"));
}

TEST_F(RouterHandlersTest, DecommissionKindsAndUsers) {
  struct Case {
    Json data;
    std::string kind;
    std::string user;
  } cases[] = {
      {Json{{"kind", "reboot"}, {"user_id", 42.9}}, "reboot", "42"},
      {Json{{"kind", ""}, {"user_id", 7}}, "terminate", "7"},
      {Json::object(), "", "unknown"},
      {Json{{"kind", 5}, {"user_id", 1e300}}, "", "unknown"},
      {Json{{"kind", {{"a", 1}}}, {"user_id", "12"}}, "", "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decommissionKind(c.data), c.kind) << c.data.dump();
    EXPECT_EQ(decommissionUser(c.data), c.user) << c.data.dump();
  }
}

TEST_F(RouterHandlersTest, DecommissionRepliesRunsTheSequenceAndShutsDownOnce) {
  world.fetch = [this](const std::string&) {
    EXPECT_EQ(replier.results().size(), 1u);  // answered before the runlist
    return bundleOf(true, "");
  };
  dispatch("Request /instance_scheduler/schedule_decommission",
           Json{{"kind", "reboot"}, {"user_id", 3}});
  dispatch("Request /instance_scheduler/schedule_decommission", Json{{"kind", "stop"}});
  EXPECT_THAT(replier.results(), ElementsAre(successResult().dump(), successResult().dump()));
  EXPECT_EQ(world.kind, "reboot");
  EXPECT_THAT(world.shutdowns, ElementsAre("reboot"));
  EXPECT_EQ(world.enqueued.size(), 1u);
  EXPECT_TRUE(log.contains(
      "Received decommissioning request for 'reboot' issued by PX user id=3, telling OS to shut "
      "down"));
  EXPECT_TRUE(log.contains("Running decommission scripts on Windows OS"));
}

TEST_F(RouterHandlersTest, RebootRepliesAndWaitsForTheTerminationHandler) {
  std::thread router([&] { dispatch("Request /instance_services/reboot", Json::object()); });
  for (int i = 0; i < 2000 && replier.results().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_THAT(replier.results(), ElementsAre(successResult().dump()));  // no shutdown needed
  world.kind = "reboot";
  world.state = 1;
  auto signals = std::make_shared<Channel<int>>(1);
  lifecycle.setupShutdownSignal(signals);
  (void)signals->send(kSignalTerminate);
  router.join();  // the hand-off was taken
  for (int i = 0; i < 2000 && world.eventsSoFar().back() != "exit 0"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(world.eventsSoFar().back(), "exit 0");
}

TEST_F(RouterHandlersTest, PingAndStatsAnswers) {
  world.clock.advance(std::chrono::hours(1));
  dispatch("Request /agent_manager/ping", Json::object());
  dispatch("Request /agent_manager/stats", Json::object());
  std::vector<std::string> results = replier.results();
  ASSERT_EQ(results.size(), 2u);
  Json ping = Json::parse(results[0]);
  EXPECT_EQ(ping["data"][0], 0);
  EXPECT_EQ(ping["data"][1]["client"], "auth: true");
  EXPECT_EQ(ping["data"][1]["identity"], "px-instance-abc");
  EXPECT_EQ(ping["data"][1]["time"].get<std::string>().size(), 19u);
  Json statsReply = Json::parse(results[1]);
  const Json& s = statsReply["data"][1];
  EXPECT_EQ(s["service uptime"], 3600);
  EXPECT_EQ(s["machine uptime"], 0);
  EXPECT_TRUE(stats->prepStats()["machine uptime"].is_number_float());
  EXPECT_EQ(s["memory"], 10);
  EXPECT_EQ(s["version"], 24);
  EXPECT_EQ(s["name"], "instance");
  EXPECT_EQ(s["stat time"].get<int64_t>() - s["last reset time"].get<int64_t>(), 3600);
  EXPECT_TRUE(log.contains("WS: Responding to ping from rs-router-7 with map[client:auth: true"));
  EXPECT_TRUE(log.contains("WS: Responding to stats from rs-router-7 with map["));
}

TEST(StatsWorkerTest, SendsAfterAMinuteThenEveryFiveMinutesLoggingThreeFailures) {
  wdl::testing::LogCapture log;
  FakeClock clock;
  std::vector<std::string> sent;
  bool token = false;
  StatsDeps d;
  d.clock = &clock;
  d.agentId = "px-instance-abc";
  d.startTime = clock.wallNow();
  d.hostname = [] { return std::string("h"); };
  d.memoryBytes = [] { return uint64_t{0}; };
  d.authOK = [&] { return token; };
  d.debugEnabled = [] { return false; };
  d.wsSendRaw = [&](const std::string& text) {
    sent.push_back(text);
    return Error::New("Ooops, websocket not open yet");
  };
  Stats stats(d);
  int rounds = 0;
  token = false;
  stats.statsWorker([&] {
    if (rounds == 1) token = true;  // no token in the first period: nothing sent
    return ++rounds > 6;
  });
  std::vector<Clock::Duration> expected{std::chrono::seconds(60)};
  for (int i = 0; i < 6; ++i) expected.push_back(std::chrono::seconds(300));
  EXPECT_EQ(clock.sleeps(), expected);
  EXPECT_EQ(sent.size(), 5u);
  EXPECT_EQ(log.count("Error sending stats: Ooops, websocket not open yet"), 3u);

  Json event = Json::parse(sent[0])["event"];
  EXPECT_EQ(event["type"], "Stats");
  EXPECT_EQ(event["from"], "px-instance-abc");
  EXPECT_EQ(event["version"], 24);
  EXPECT_EQ(event["data"]["name"], "instance");
  EXPECT_FALSE(log.contains("Sending server stats"));
}

}  // namespace
}  // namespace wdl::lifecycle
