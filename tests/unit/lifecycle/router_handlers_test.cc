#include "lifecycle/router_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include "support/eventually.h"
#include "support/log_capture.h"
#include "unit/lifecycle/lifecycle_fakes.h"

namespace wdl::lifecycle {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using wdl::testing::eventually;

// Stands in for the router connection and keeps each raw message. The mutex is needed because the
// reboot tests send from other threads while the test thread polls results.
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
      // OrderedJson keeps the keys as they were sent, so the dumped text can be compared exactly,
      // key order included.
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
  // lifecycle is built from world.deps(), so world has to stay declared before it: members are
  // initialized in the order of their declaration.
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
    // Not a whole multiple of 1024: 11240 / 1024 is about 10.98, and the reported memory of 10
    // shows that the value is truncated, not rounded.
    s.memoryBytes = [] { return uint64_t{10 * 1024 + 1000}; };
    s.authOK = [] { return true; };
    s.debugEnabled = [] { return false; };
    s.wsSendRaw = [](const std::string&) { return Error(); };
    stats = std::make_unique<Stats>(s);
    deps.stats = stats.get();
    registerLifecycleHandlers(table, deps);
  }

  // The key joins the message type and the path with a space. The ASSERT keeps table.at from
  // throwing on an unregistered key, but a failure leaves only this helper and not the calling
  // test.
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

// Success is code 0 with null, and failure is code 1 with the message. The seven table entries are
// the five scheduler and service keys dispatched by the tests below, plus ping and stats.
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
  // The count is two because the malformed request above was answered first. Success has already
  // been sent when the run fails, so the script error goes to the log.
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

// The cases go from no class at all, through missing, non-array and short data, to an executables
// list of the wrong type and an executable of an unknown class. Each must be answered with code 1
// and enqueue nothing.
TEST_F(RouterHandlersTest, ScheduleBundleAnswersEveryMalformedRunlistWithItsParseError) {
  const Json kinds[] = {
      Json::object(),
      Json{{"json_class", "Pallix::ExecutableBundle"}},
      Json{{"json_class", "Pallix::ExecutableBundle"}, {"data", "x"}},
      Json{{"json_class", "Pallix::ExecutableBundle"}, {"data", {1, 2}}},
      Json{{"json_class", "Pallix::ExecutableBundle"},
           {"data", {"not a list", nullptr, 0, nullptr, Json::array(), Json::array(), nullptr,
                     nullptr, nullptr}}},
      Json{{"json_class", "Pallix::ExecutableBundle"},
           {"data", {{{{"json_class", "Pallix::Bogus"}, {"data", Json::array()}}}, nullptr, 0,
                     nullptr, Json::array(), Json::array(), nullptr, nullptr, nullptr}}},
  };
  for (const Json& data : kinds) dispatch("Request /instance_scheduler/schedule_bundle", data);
  std::vector<std::string> results = replier.results();
  ASSERT_EQ(results.size(), std::size(kinds));
  for (size_t i = 0; i < results.size(); ++i) {
    Json r = Json::parse(results[i]);
    EXPECT_EQ(r["data"][0], 1) << kinds[i].dump();
    EXPECT_THAT(r["data"][1].get<std::string>(),
                ::testing::StartsWith("Error parsing executable bundle: "))
        << kinds[i].dump();
  }
  EXPECT_TRUE(world.enqueued.empty());
}

// A thousand executables give one reply and one queue entry, so the runlist is neither split nor
// cut short.
TEST_F(RouterHandlersTest, ARunlistOfAThousandExecutablesIsAcceptedWhole) {
  Json scrivlet = {{"json_class", "Pallix::ScrivletInstantiation"},
                   {"data",
                    {"s", "Write-Output hi", Json::object(), Json::array(), "", 1, true,
                     Json::object(), Json::object(), "v1"}}};
  Json executables = Json::array();
  for (int i = 0; i < 1000; ++i) executables.push_back(scrivlet);
  dispatch("Request /instance_scheduler/schedule_bundle",
           Json{{"json_class", "Pallix::ExecutableBundle"},
                {"data",
                 {executables, nullptr, 0, nullptr, Json::array(), Json::array(), nullptr,
                  nullptr, nullptr}}});
  EXPECT_THAT(replier.results(), ElementsAre(successResult().dump()));
  ASSERT_EQ(world.enqueued.size(), 1u);
  EXPECT_EQ(world.enqueued[0].first.Executables.size(), 1000u);
}

// A push gets no reply even when it fails, so the error returned by fetchExecutableBundle shows up
// in the log alone.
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

// A kind that is present but empty turns into terminate, while a missing or non-string kind gives
// an empty result. The user id is cut toward zero, so 42.9 gives 42 and -3.7 gives -3. Strings,
// NaN and numbers such as 1e300 that fit no 64-bit integer give unknown, but the largest unsigned
// 64-bit value is kept whole.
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
      {Json{{"kind", Json::array()}, {"user_id", std::nan("")}}, "", "unknown"},
      {Json{{"kind", nullptr}, {"user_id", -1e300}}, "", "unknown"},
      {Json{{"kind", true}, {"user_id", uint64_t{18446744073709551615u}}}, "",
       "18446744073709551615"},
      {Json{{"kind", "stop"}, {"user_id", -3.7}}, "stop", "-3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decommissionKind(c.data), c.kind) << c.data.dump();
    EXPECT_EQ(decommissionUser(c.data), c.user) << c.data.dump();
  }
}

TEST_F(RouterHandlersTest, DecommissionIsRefusedWhileOneRunsAndRunsAgainAfterItEnded) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> fetched{0};
  world.fetch = [&](const std::string&) {
    EXPECT_GE(replier.results().size(), 1u);  // answered before the runlist
    if (fetched.fetch_add(1) == 0) released.wait();
    return bundleOf(true, "");
  };
  world.shutdownResult = [](const std::string&) { return Error::New("exit status 1190"); };
  std::thread first([&] {
    dispatch("Request /instance_scheduler/schedule_decommission",
             Json{{"kind", "reboot"}, {"user_id", 3}});
  });
  ASSERT_TRUE(eventually([&] { return fetched.load() == 1; }));

  // While the first runs its runlist, a second is refused, and says so.
  dispatch("Request /instance_scheduler/schedule_decommission", Json{{"kind", "stop"}});
  const std::string refusal =
      "Refusing decommissioning request for 'stop': a decommission is already running";
  EXPECT_THAT(replier.results(), ElementsAre(successResult().dump(), errorResult(refusal).dump()));
  EXPECT_TRUE(log.contains(refusal));
  release.set_value();
  first.join();
  EXPECT_EQ(world.kind, "reboot");
  EXPECT_THAT(world.shutdowns, ElementsAre("reboot"));  // and it failed
  EXPECT_EQ(world.enqueued.size(), 1u);
  EXPECT_TRUE(log.contains(
      "Received decommissioning request for 'reboot' issued by PX user id=3, telling OS to shut "
      "down"));
  EXPECT_TRUE(log.contains("Running decommission scripts on Windows OS"));

  // The first has ended: a new request runs the whole sequence again with its own kind.
  dispatch("Request /instance_scheduler/schedule_decommission", Json{{"kind", "stop"}});
  EXPECT_EQ(replier.results().back(), successResult().dump());
  EXPECT_EQ(world.kind, "stop");
  EXPECT_THAT(world.shutdowns, ElementsAre("reboot", "stop"));
  EXPECT_EQ(world.enqueued.size(), 2u);
  EXPECT_TRUE(
      log.contains("Received decommissioning request for 'stop' issued by PX user id=unknown"));
}

TEST_F(RouterHandlersTest, RebootRepliesAndWaitsForTheTerminationHandler) {
  // The handler blocks after replying, so it needs its own thread; called directly, it would hold
  // the test here before the signal could be sent.
  std::thread router([&] { dispatch("Request /instance_services/reboot", Json::object()); });
  ASSERT_TRUE(eventually([&] { return !replier.results().empty(); }));
  EXPECT_THAT(replier.results(), ElementsAre(successResult().dump()));  // no shutdown needed
  // The kind has to be reboot before the signal is sent, since that is the termination that takes
  // the hand-off and releases the waiting thread.
  world.kind = "reboot";
  world.state = 1;
  auto signals = std::make_shared<Channel<int>>(1);
  lifecycle.setupShutdownSignal(signals);
  (void)signals->send(kSignalTerminate);
  router.join();  // the hand-off was taken
  ASSERT_TRUE(eventually([&] { return world.eventsSoFar().back() == "exit 0"; }));
  EXPECT_EQ(world.eventsSoFar().back(), "exit 0");
}

TEST_F(RouterHandlersTest, AHundredRebootRequestsEachWaitOnceAndOneIsTaken) {
  std::atomic<int> returned{0};
  std::vector<std::thread> requests;
  for (int i = 0; i < 100; ++i) {
    requests.emplace_back([&] {
      dispatch("Request /instance_services/reboot", Json::object());
      returned.fetch_add(1);
    });
  }
  ASSERT_TRUE(eventually([&] { return replier.results().size() >= 100; }));
  ASSERT_EQ(replier.results().size(), 100u);  // all answered, though nobody takes the hand-off
  // A thread counts itself only after its handler returns, so zero here means that the hundred
  // requests are still waiting although they have their replies.
  EXPECT_EQ(returned.load(), 0);
  EXPECT_TRUE(world.shutdowns.empty());

  // Each termination with kind reboot takes at most one hand-off; in the end none is left.
  world.kind = "reboot";
  world.state = 1;
  auto signals = std::make_shared<Channel<int>>(1);
  lifecycle.setupShutdownSignal(signals);
  auto exits = [&] {
    std::vector<std::string> events = world.eventsSoFar();
    return std::count(events.begin(), events.end(), "exit 0");
  };
  // The next signal is sent only once the exits have reached the number sent, so after three
  // signals at most three requests may have returned. A termination can pass without taking a
  // hand-off, so the loop goes on until all hundred are back, with 100000 as the stop.
  for (long sent = 1; returned.load() < 100 && sent < 100000; ++sent) {
    (void)signals->send(kSignalTerminate);
    ASSERT_TRUE(eventually([&] { return exits() >= sent; }));
    EXPECT_LE(returned.load(), sent);
  }
  for (std::thread& t : requests) t.join();
  EXPECT_EQ(returned.load(), 100);
}

TEST_F(RouterHandlersTest, PingAndStatsAnswers) {
  // The start time was taken in the fixture's constructor, so one hour on the clock gives an
  // uptime of 3600 seconds and a stat time of 1700000000 + 3600 = 1700003600.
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
  // JSON 0 and 0.0 compare equal, so the check above cannot tell them apart; this one pins the
  // type to floating point.
  EXPECT_TRUE(stats->prepStats()["machine uptime"].is_number_float());
  EXPECT_EQ(s["memory"], 10);
  EXPECT_EQ(s["version"], 24);
  EXPECT_EQ(s["name"], "instance");
  EXPECT_EQ(s["stat time"].get<int64_t>() - s["last reset time"].get<int64_t>(), 3600);
  EXPECT_TRUE(log.contains("WS: Responding to ping from rs-router-7 with map[client:auth: true"));
  EXPECT_TRUE(log.contains("WS: Responding to stats from rs-router-7 with map[hostname:web-1 "
                           "identity:px-instance-abc last reset time:1700000000 machine uptime:0 "
                           "memory:10 name:instance revision:Wendrel 10.0.0 service uptime:3600 "
                           "stat time:1700003600 version:24]"));
}

// authOK is asked once per round and drives the test. Round 1 returns false and sends nothing, and
// rounds 2 to 6 send, which makes five messages. Round 6 also requests the stop, yet still sends
// before the worker ends. The sleeps are therefore one of 60 seconds and five of 300.
TEST(StatsWorkerTest, SendsAfterAMinuteThenEveryFiveMinutesLoggingThreeFailures) {
  wdl::testing::LogCapture log;
  FakeClock clock;
  std::stop_source stop;
  std::vector<std::string> sent;
  int rounds = 0;
  StatsDeps d;
  d.clock = &clock;
  d.agentId = "px-instance-abc";
  d.startTime = clock.wallNow();
  d.hostname = [] { return std::string("h<1>"); };
  d.memoryBytes = [] { return uint64_t{0}; };
  d.authOK = [&] {
    if (++rounds == 6) stop.request_stop();
    return rounds > 1;  // no token in the first period: nothing sent
  };
  d.debugEnabled = [] { return false; };
  d.wsSendRaw = [&](const std::string& text) {
    sent.push_back(text);
    return Error::New("Ooops, websocket not open yet");
  };
  Stats stats(d);
  stats.statsWorker(stop.get_token());
  std::vector<Clock::Duration> expected{std::chrono::seconds(60)};
  for (int i = 0; i < 5; ++i) expected.push_back(std::chrono::seconds(300));
  EXPECT_EQ(clock.sleeps(), expected);
  EXPECT_EQ(sent.size(), 5u);
  // All five sends fail but three are logged, so the worker has to limit how often it reports the
  // failure.
  EXPECT_EQ(log.count("Error sending stats: Ooops, websocket not open yet"), 3u);

  // The event as the router receives it: the platform's encoding, every other field empty.
  EXPECT_THAT(sent[0], ::testing::StartsWith(
                           R"({"event":{"uuid":"","from":"px-instance-abc","version":24,)"
                           R"("type":"Stats","path":"","data":{"hostname":"h\u003c1\u003e",)"));
  EXPECT_THAT(sent[0], ::testing::EndsWith(R"(},"reply_to":"","expires_at":0,"tries":null}})"));
  Json event = Json::parse(sent[0])["event"];
  EXPECT_EQ(event["data"]["name"], "instance");
  EXPECT_EQ(event["data"]["machine uptime"], 0);
  EXPECT_FALSE(log.contains("Sending server stats"));
}

TEST(StatsWorkerTest, DebugLineAndAStopDuringTheFirstMinute) {
  wdl::testing::LogCapture log;
  FakeClock clock;
  StatsDeps d;
  d.clock = &clock;
  d.agentId = "px-instance-abc";
  d.startTime = clock.wallNow();
  d.hostname = [] { return std::string(); };
  d.memoryBytes = [] { return uint64_t{4096}; };
  d.authOK = [] { return true; };
  d.debugEnabled = [] { return true; };
  d.wsSendRaw = [](const std::string&) { return Error(); };
  Stats stats(d);
  // Called directly, without the worker. The 4096 bytes are reported as 4, and the revision is
  // empty because versionText was left unset.
  EXPECT_FALSE(stats.SendStats());
  EXPECT_TRUE(log.contains("Sending server stats: map[hostname: identity:px-instance-abc "
                           "last reset time:1700000000 machine uptime:0 memory:4 name:instance revision: "
                           "service uptime:0 stat time:1700000000 version:24]"));
  EXPECT_FALSE(log.contains("Error sending stats"));

  std::stop_source stop;
  stop.request_stop();
  stats.statsWorker(stop.get_token());  // returns at once, nothing sent
  EXPECT_TRUE(clock.sleeps().empty());
}

}  // namespace
}  // namespace wdl::lifecycle
