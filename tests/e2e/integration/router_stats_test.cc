// Statistics and ping over the agent's own router connection, in-process, against the simulator:
// the periodic events (in virtual time) as the platform decodes them, and the answers to the
// platform's ping and statistics requests as the platform receives them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <stop_token>

#include "lifecycle/stats.h"
#include "sim_client.h"

namespace wdl::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A limit in real time for the simulator and the network; the statistics themselves run on the
// fixture's virtual clock.
constexpr std::chrono::seconds kWait(30);

class RouterStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = SimHarness::start(SimHarness::demoScenario());
    ASSERT_TRUE(started.ok()) << started.error().message();
    sim = std::move(started).value();
    ::setenv("SSL_CERT_FILE", sim->caPath().c_str(), 1);  // the router connection trusts it too
    // The handlers read `stats` only when a message arrives, so they can be registered before it
    // exists. That holds because the websocket is started after `stats` has been made.
    table["Request /agent_manager/ping"] = [this](const pxclient::WSMessage& m) {
      stats->handlePingRequest(m);
    };
    table["Request /agent_manager/stats"] = [this](const pxclient::WSMessage& m) {
      stats->handleStatsRequest(m);
    };
    client = authenticatedClient(*sim, &table);
    ASSERT_TRUE(client);

    lifecycle::StatsDeps d;
    d.clock = &clock;
    d.agentId = "px-instance-demo";
    d.versionText = "Wendrel 10.0.0 - test";
    // Service uptime is counted from the virtual clock's present time, so it starts at zero and
    // grows only as that clock moves.
    d.startTime = clock.wallNow();
    d.hostname = [] { return std::string("stats-host"); };
    // 5 << 20 is 5,242,880 bytes. The events report memory in KiB, hence the 5 * 1024 = 5120
    // expected of them.
    d.memoryBytes = [] { return uint64_t{5 << 20}; };
    // Doubles as the round counter that ends the worker. The stop is requested during the third
    // round's check, and that round still sends its event, which is why three events are expected
    // rather than two.
    d.authOK = [this] {
      if (++rounds == 3) stop.request_stop();
      return client->AuthOK();
    };
    d.debugEnabled = [] { return false; };
    d.wsSendRaw = [this](const std::string& text) { return client->WSSendRaw(text); };
    stats = std::make_unique<lifecycle::Stats>(std::move(d));

    client->StartWebsocket();
    // Open once a frame goes out (the simulator records it as "other").
    ASSERT_TRUE(eventually([&] { return !client->WSSendRaw(R"({"probe":1})"); }, kWait));
  }

  void TearDown() override {
    // `TearDown` runs even when `SetUp` failed early, so the client may be null. It is stopped
    // here, before the members go, because its handlers call into `stats`.
    if (client) client->Stop();
    ::unsetenv("SSL_CERT_FILE");
  }

  // The reply to the request `uuid` as the agent sent it.
  std::string replyText(const std::string& uuid) {
    // Polls until the simulator holds a reply to this request. A failed query counts as "not yet",
    // and on a timeout the text stays empty, so it is the caller's check that fails.
    std::string text;
    eventually(
        [&] {
          auto r = sim->router();
          if (!r.ok()) return false;
          std::optional<std::string> t = r->replyTextTo(uuid);
          if (t) text = *t;
          return t.has_value();
        },
        kWait);
    return text;
  }

  LogCapture log;
  std::unique_ptr<SimHarness> sim;
  // Declared before `client` so that it is destroyed after it: the client keeps using this table
  // through the pointer it was given.
  pxclient::WSDispatch table;
  std::shared_ptr<pxclient::Client> client;
  FakeClock clock;
  std::stop_source stop;
  int rounds = 0;
  std::unique_ptr<lifecycle::Stats> stats;
};

TEST_F(RouterStatsTest, PeriodicEventsAreWhatThePlatformExpects) {
  // Runs on the test's own thread and returns once the stop requested in `authOK` is seen. The
  // pauses between rounds only move the virtual clock.
  stats->statsWorker(stop.get_token());  // three rounds in virtual time
  ASSERT_TRUE(eventually([&] { return sim->routerStats()->size() == 3; }, kWait)) << log.text();
  auto events = sim->routerStats();
  ASSERT_TRUE(events.ok());
  // The first event is due 60 s after the start and the others 300 s apart, so the three must
  // report 60, 360 and 660.
  int64_t uptime = 60;
  for (const SimStatsEvent& e : *events) {
    EXPECT_THAT(e.problems, ElementsAre()) << e.record.dump();
    EXPECT_EQ(e.from, "px-instance-demo");
    EXPECT_EQ(e.record["memory"], 5 * 1024);
    EXPECT_EQ(e.record["hostname"], "stats-host");
    EXPECT_EQ(e.record["service uptime"], uptime);
    uptime += 300;
  }
  EXPECT_FALSE(log.contains("Error sending stats"));
}

TEST_F(RouterStatsTest, PingAndStatisticsRequestsAreAnsweredOnTheConnection) {
  // The value returned is the request's uuid. It picks out the matching reply and must come back
  // as `request_uuid`.
  auto ping = sim->sendRouterRequest("/agent_manager/ping");
  ASSERT_TRUE(ping.ok()) << ping.error().message();
  std::string text = replyText(*ping);
  // The reply is compared as raw text, so the order of its keys counts too. The fragment stops
  // after the identity and leaves the rest of the data open.
  EXPECT_THAT(text, HasSubstr(R"("result":{"json_class":"Pallix::OperationResult","data":[0,{"client":"auth: true","hostname":"stats-host","identity":"px-instance-demo",)"));
  EXPECT_THAT(text, HasSubstr(R"("request_uuid":")" + *ping + R"(")"));
  EXPECT_THAT(text, HasSubstr(R"("routing_keys":["response"])"));

  // Moved before the request is sent, so the reply must show exactly 3600 s of service uptime. The
  // machine uptime is expected to stay 0.
  clock.advance(std::chrono::hours(1));
  auto request = sim->sendRouterRequest("/agent_manager/stats");
  ASSERT_TRUE(request.ok());
  Json reply = *parseJson(replyText(*request));
  const Json& result = reply["event"]["data"]["result"];
  EXPECT_EQ(result["json_class"], "Pallix::OperationResult");
  EXPECT_EQ(result["data"][0], 0);
  EXPECT_EQ(result["data"][1]["service uptime"], 3600);
  EXPECT_EQ(result["data"][1]["machine uptime"], 0);
  EXPECT_EQ(result["data"][1]["revision"], "Wendrel 10.0.0 - test");
}

}  // namespace
}  // namespace wdl::e2e
