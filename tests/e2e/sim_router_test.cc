// The simulator's router WebSocket: the handshake checks, pushes, and the recording of what the
// agent sends, driven by a small WebSocket client that plays the agent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>

#include "sim_harness.h"

namespace wdl::e2e {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs each test against a freshly started simulator and checks both ends of the router
// connection: what the client got, and what the simulator reports through calls such as router(),
// counts() and routerStats(). The fixture starts the simulator and obtains a bearer token, and the
// tests pass that token in the handshake headers. The client has no thread of its own, so incoming
// frames are handled only while one of its waiting methods runs the io_context. The simulator
// updates its records independently of the client, so tests poll them with eventually() before
// asserting on them.
constexpr milliseconds kWait(10000);

// The account, client id and secret are repeated in the fixture's token request and in
// agentHeaders(), so a change here must be made there too.
const char* kScenario = R"({
  "account": "77",
  "clients": [{"client_id": "client-7", "client_secret": "s3cret"}],
  "instance": {"links": [{"rel": "self", "href": "/api/clouds/6/instances/ABC"}]}
})";

// A WebSocket client over TLS with a background read, run on the caller's thread with
// time-outs.
class WsClient {
 public:
  explicit WsClient(const std::string& caPath) : tls_(asio::ssl::context::tls_client) {
    // With verify_peer set below, the TLS handshake in connect() fails unless the simulator's
    // certificate chains to this CA. This overload throws if the file cannot be loaded.
    tls_.load_verify_file(caPath);
    tls_.set_verify_mode(asio::ssl::verify_peer);
  }

  // Connects and shakes hands; on refusal `refusal` holds the status and body.
  beast::error_code connect(int port, const SimHeaders& headers,
                            websocket::response_type* refusal = nullptr) {
    // The stream is built here rather than in the constructor. inbox_, pongs_ and ended_ are not
    // reset, so use a new WsClient for each connection, as the tests do.
    ws_.emplace(ioc_, tls_);
    beast::error_code ec;
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), uint16_t(port));
    beast::get_lowest_layer(*ws_).connect(ep, ec);
    if (!ec) ws_->next_layer().handshake(asio::ssl::stream_base::client, ec);
    // A TCP or TLS failure returns before `refusal` is written, so an error alone does not prove
    // that the router refused. Tests therefore check the status as well.
    if (ec) return ec;
    // Must be set before the handshake, which calls it while building the upgrade request. The
    // headers are captured by value because the stream keeps the callable.
    ws_->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [n, v] : headers) req.set(n, v);
    }));
    websocket::response_type res;
    ws_->handshake(res, "127.0.0.1:" + std::to_string(port), "/router/connect", ec);
    // Copied before the error check, since a declined upgrade is itself reported as an error and
    // that is when the caller needs the response.
    if (refusal) *refusal = res;
    if (ec) return ec;
    // Beast calls this from within read operations, so pongs are counted only while a read is
    // pending and the io_context is being run.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs_;
    });
    readNext();
    return ec;
  }

  // Writes one text frame and blocks until it is written; a failed write throws instead of
  // returning an error.
  void send(const std::string& text) {
    ws_->text(true);
    ws_->write(asio::buffer(text));
  }

  // The next text the server sent, or nullopt after the time-out or once the connection ended.
  std::optional<std::string> receive(milliseconds timeout) {
    runUntil([&] { return !inbox_.empty() || ended_; }, timeout);
    // Tests the inbox, not ended_: texts that arrived before the connection ended are still handed
    // out, oldest first.
    if (inbox_.empty()) return std::nullopt;
    std::string t = inbox_.front();
    inbox_.pop_front();
    return t;
  }

  // Sends a ping and tells whether its pong came back in time.
  bool pingAnswered(milliseconds timeout) {
    // Success means the count rises above this value, so pongs already counted for earlier pings
    // do not satisfy the wait.
    int before = pongs_;
    bool sent = false;
    ws_->async_ping({}, [&](beast::error_code ec) { sent = !ec; });
    runUntil([&] { return pongs_ > before; }, timeout);
    return sent && pongs_ > before;
  }

  // Becomes true on any read error, so it covers both a close frame and a connection cut without
  // one. Unread texts stay in the inbox.
  bool ended(milliseconds timeout) {
    runUntil([&] { return ended_; }, timeout);
    return ended_;
  }

 private:
  // Keeps one read outstanding by having each completion start the next. An error sets ended_ and
  // stops the chain.
  void readNext() {
    ws_->async_read(buffer_, [this](beast::error_code ec, size_t) {
      if (ec) {
        ended_ = true;
        return;
      }
      inbox_.push_back(beast::buffers_to_string(buffer_.data()));
      // async_read appends to the buffer, so without this the texts "a" and "b" would be queued as
      // "a" and "ab".
      buffer_.consume(buffer_.size());
      readNext();
    });
  }

  // Runs handlers on the caller's thread, one at a time, in waits of at most 50 ms so that the
  // condition and deadline are rechecked. It returns nothing, so callers test their condition
  // again to tell success from a time-out.
  void runUntil(const std::function<bool()>& done, milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // An io_context that runs out of work stops, and then runs no further handlers until it is
      // restarted.
      if (ioc_.stopped()) ioc_.restart();
      ioc_.run_one_for(milliseconds(50));
    }
  }

  // The stream is built from ioc_ and tls_, so both are declared before it: members are destroyed
  // in reverse order, and the stream goes first.
  asio::io_context ioc_;
  asio::ssl::context tls_;
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> inbox_;
  int pongs_ = 0;
  bool ended_ = false;
};

class SimRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = SimHarness::start(kScenario);
    ASSERT_TRUE(s.ok()) << s.error().message();
    sim = std::move(s).value();
    // This is the one token request each test starts with, and the counting test includes it in
    // its expected totals.
    auto r = sim->call("POST", "/api/oauth2",
                       "grant_type=client_credentials&client_id=client-7&client_secret=s3cret"
                       "&p_x_version=24&wendrel_version=10",
                       {{"Content-Type", "application/x-www-form-urlencoded"}});
    ASSERT_TRUE(r.ok() && r->status == 200);
    token = (*parseJson(r->body))["access_token"];
  }

  // A full set of headers that the router accepts. It needs the token, so call it only after
  // SetUp() has succeeded.
  SimHeaders agentHeaders() const {
    return {{"Authorization", "Bearer " + token},
            {"X-Account", "77"},
            {"X-API-VERSION", "2.0"},
            {"User-Agent", "Wendrelmo/10.0.0"},
            {"Origin", "Trellum"}};
  }

  std::unique_ptr<SimHarness> sim;
  std::string token;
};

TEST_F(SimRouterTest, HandshakeRefusesWhatTheAgentMustNotSend) {
  struct Case {
    const char* header;
    const char* value;  // nullptr: left out
    unsigned status;
    const char* says;
  } cases[] = {
      {"Authorization", nullptr, 401, "missing bearer token"},
      {"Authorization", "Bearer forged", 401, "unknown bearer token"},
      {"X-API-VERSION", "1.5", 400, "X-API-VERSION 2.0"},
      {"Origin", "Elsewhere", 403, "Origin Trellum"},
      {"X-Account", "78", 403, "X-Account"},
  };
  // Each case spoils one header and keeps the other four valid, so the refusal can be put down to
  // that header. For X-Account, "77" is left out of the copy and "78" is added.
  for (const Case& c : cases) {
    SimHeaders h;
    for (const auto& [n, v] : agentHeaders()) {
      if (n != c.header) h.emplace_back(n, v);
    }
    if (c.value) h.emplace_back(c.header, c.value);
    WsClient client(sim->caPath());
    websocket::response_type res;
    // connect() returns an error code, which is true on failure: EXPECT_TRUE here means the
    // handshake was refused.
    EXPECT_TRUE(client.connect(sim->httpsPort(), h, &res)) << c.header;
    EXPECT_EQ(res.result_int(), c.status) << c.header;
    EXPECT_THAT(res.body(), HasSubstr(c.says)) << c.header;
  }

  // A refusal on demand, then the next handshake goes through.
  ASSERT_FALSE(sim->refuseRouter(503, "router down", 1));
  WsClient refused(sim->caPath());
  websocket::response_type res;
  EXPECT_TRUE(refused.connect(sim->httpsPort(), agentHeaders(), &res));
  EXPECT_EQ(res.result_int(), 503u);
  EXPECT_EQ(res.body(), "router down");
  WsClient accepted(sim->caPath());
  EXPECT_FALSE(accepted.connect(sim->httpsPort(), agentHeaders()));
  auto router = sim->router();
  ASSERT_TRUE(router.ok());
  // Seven handshakes were tried: five bad cases, one refusal on demand and one accepted. Only the
  // accepted one is listed as a connection.
  ASSERT_EQ(router->connections.size(), 1u);
  EXPECT_EQ(headerValue(router->connections[0].handshake, "Origin"), "Trellum");
  EXPECT_EQ(headerValue(router->connections[0].handshake, "Authorization"), "<hidden>");
}

TEST_F(SimRouterTest, PushesAndRecordsAcksAndReplies) {
  WsClient client(sim->caPath());
  ASSERT_FALSE(client.connect(sim->httpsPort(), agentHeaders()));
  // The client can finish its handshake before the simulator lists the connection, and a push with
  // no connection open is answered with 409, as the end of this test shows.
  ASSERT_TRUE(eventually([&] { return sim->router()->openConnections() == 1; }, kWait));

  std::string msg = routerMessage("uuid-1", "Request", "/agent_manager/ping", {{"n", 1}});
  ASSERT_TRUE(sim->pushRouterMessage(msg).ok());
  ASSERT_TRUE(sim->pushRouterMessage("not json at all").ok());
  EXPECT_EQ(client.receive(kWait), msg);
  EXPECT_EQ(client.receive(kWait), "not json at all");
  // Compares raw text rather than parsed JSON, which also pins the order of the keys.
  EXPECT_THAT(msg,
              HasSubstr(R"({"uuid":"uuid-1","from":"pallix-sim","version":24,"type":"Request")"));

  client.send(R"({"ack":"uuid-1"})");
  client.send(
      R"({"event":{"uuid":"very-unique-wdl-1","type":"Result","data":{"request_uuid":"uuid-1"}},"routing_keys":["response"]})");
  client.send(R"({"type":"Stats"})");
  // Two pushed frames plus the three sent above make five, as frames in both directions share one
  // list.
  ASSERT_TRUE(eventually([&] { return sim->router()->frames.size() == 5; }, kWait));
  auto router = sim->router();
  ASSERT_TRUE(router.ok());
  EXPECT_THAT(router->acks, ElementsAre("uuid-1"));
  ASSERT_EQ(router->replies.size(), 1u);
  // The reply is stored without its "event" wrapper, so "data" is at the top level.
  EXPECT_EQ(router->replies[0]["data"]["request_uuid"], "uuid-1");
  std::vector<std::string> kinds;
  for (const auto& f : router->frames) kinds.push_back(f.kind);
  // A bare {"type":"Stats"} without an event around it is recorded as "other"; the statistics test
  // sends the wrapped form, which is recorded as "stats".
  EXPECT_THAT(kinds, ElementsAre("pushed", "pushed", "ack", "reply", "other"));

  // Dropping ends the connection without a close frame; the simulator notes why.
  ASSERT_FALSE(sim->dropRouter());
  EXPECT_TRUE(client.ended(kWait));
  ASSERT_TRUE(eventually([&] { return sim->router()->openConnections() == 0; }, kWait));
  EXPECT_EQ(sim->router()->connections[0].closeReason, "dropped by the simulator");
  auto none = sim->call("POST", "/_sim/router/push", "x", {}, false);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->status, 409);
}

// The fleet controls: every connection dropped at once, an outage of the router for a while,
// and counters of connects per second, requests by endpoint and tokens issued.
TEST_F(SimRouterTest, DropsEveryConnectionRefusesDuringAnOutageAndCounts) {
  WsClient one(sim->caPath()), two(sim->caPath());
  ASSERT_FALSE(one.connect(sim->httpsPort(), agentHeaders()));
  ASSERT_FALSE(two.connect(sim->httpsPort(), agentHeaders()));
  ASSERT_TRUE(eventually([&] { return sim->router()->openConnections() == 2; }, kWait));
  auto dropped = sim->dropAllRouters();
  ASSERT_TRUE(dropped.ok()) << dropped.error().message();
  EXPECT_EQ((*dropped)["dropped"], 2);
  EXPECT_TRUE(one.ended(kWait));
  EXPECT_TRUE(two.ended(kWait));

  auto until = sim->refuseRouterFor(60);
  ASSERT_TRUE(until.ok()) << until.error().message();
  WsClient refused(sim->caPath());
  websocket::response_type res;
  EXPECT_TRUE(refused.connect(sim->httpsPort(), agentHeaders(), &res));
  EXPECT_EQ(res.result_int(), 503u);
  EXPECT_THAT(res.body(), HasSubstr("the router is down"));
  auto during = sim->counts();
  ASSERT_TRUE(during.ok());
  EXPECT_EQ((*during)["router_refused_until"], (*until)["until"]);
  EXPECT_EQ((*during)["router_open"], 0);

  // Zero lifts the outage at once, so the test need not sit out the period asked for above.
  ASSERT_TRUE(sim->refuseRouterFor(0).ok());
  WsClient back(sim->caPath());
  EXPECT_FALSE(back.connect(sim->httpsPort(), agentHeaders()));
  ASSERT_TRUE(eventually([&] { return sim->router()->openConnections() == 1; }, kWait));
  auto counts = sim->counts();
  ASSERT_TRUE(counts.ok());
  uint64_t accepted = 0, refusals = 0;
  // Connects are grouped by second and the test may span several, so the entries are summed: index
  // 1 holds accepted handshakes, index 2 refused ones.
  for (const Json& second : (*counts)["connects"]) {
    accepted += second[1].get<uint64_t>();
    refusals += second[2].get<uint64_t>();
  }
  EXPECT_EQ(accepted, 3u);
  EXPECT_EQ(refusals, 1u);
  EXPECT_EQ((*counts)["router_open"], 1);
  EXPECT_TRUE((*counts)["router_refused_until"].is_null());
  // The four handshakes are the three accepted (one, two, back) and the one refused, which still
  // counts as a request.
  EXPECT_EQ((*counts)["requests"], Json({{"POST /api/oauth2", 1}, {"GET /router/connect", 4}}));
  EXPECT_EQ((*counts)["token_issues"].size(), 1u);
  EXPECT_EQ(sim->call("POST", "/_sim/router/refuse", R"({"seconds":"x"})", {}, false)->status, 400);
}

TEST_F(SimRouterTest, BuildsRequestsAndDecodesStatisticsEvents) {
  WsClient client(sim->caPath());
  ASSERT_FALSE(client.connect(sim->httpsPort(), agentHeaders()));
  ASSERT_TRUE(eventually([&] { return sim->router()->openConnections() == 1; }, kWait));

  auto uuid = sim->sendRouterRequest("/agent_manager/ping", {{"n", 1}});
  ASSERT_TRUE(uuid.ok()) << uuid.error().message();
  auto pushed = client.receive(kWait);
  ASSERT_TRUE(pushed);
  Json m = *parseJson(*pushed);
  EXPECT_EQ(m["uuid"], *uuid);
  EXPECT_EQ(m["type"], "Request");
  EXPECT_EQ(m["path"], "/agent_manager/ping");
  EXPECT_EQ(m["data"]["n"], 1);
  auto refused = sim->call("POST", "/_sim/router/request", R"({"type":"Request"})", {}, false);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 400);

  Json record = {{"name", "instance"},      {"identity", "px-instance-1"},
                 {"hostname", "h"},         {"memory", 2048},
                 {"version", 24},           {"revision", "v"},
                 {"last reset time", 1000}, {"stat time", 1600},
                 {"service uptime", 600},   {"machine uptime", 0.0}};
  // Wraps a record in the event envelope, with the version as a parameter so that the envelope can
  // be made wrong independently of the record.
  auto event = [](const Json& data, int version) {
    return Json{{"event",
                 {{"uuid", ""},
                  {"from", "px-instance-1"},
                  {"version", version},
                  {"type", "Stats"},
                  {"path", ""},
                  {"data", data},
                  {"reply_to", ""},
                  {"expires_at", 0},
                  {"tries", nullptr}}}}
        .dump();
  };
  // Three faults in the record plus version 23 in the envelope give the four problems expected
  // below: the envelope's first, then the wrong and missing keys, and the unexpected key last.
  Json bad = record;
  bad.erase("memory");
  bad["hostname"] = 7;
  bad["extra"] = true;
  client.send(event(record, 24));
  client.send(event(bad, 23));
  ASSERT_TRUE(eventually([&] { return sim->routerStats()->size() == 2; }, kWait));
  auto stats = sim->routerStats();
  ASSERT_TRUE(stats.ok());
  EXPECT_THAT((*stats)[0].problems, ElementsAre());
  EXPECT_EQ((*stats)[0].from, "px-instance-1");
  EXPECT_EQ((*stats)[0].record["memory"], 2048);
  EXPECT_THAT((*stats)[1].problems, ElementsAre("event field \"version\" should be 24, is 23",
                                                "record key \"hostname\" should be text, is 7",
                                                "record key \"memory\" is missing",
                                                "record key \"extra\" is not expected"));
  // The last frame is the faulty event, so problems in a record do not change the kind it is filed
  // under.
  EXPECT_EQ(sim->router()->frames.back().kind, "stats");
}

TEST_F(SimRouterTest, WithheldPongsLeaveDataFlowing) {
  WsClient client(sim->caPath());
  ASSERT_FALSE(client.connect(sim->httpsPort(), agentHeaders()));
  ASSERT_TRUE(eventually([&] { return sim->router()->openConnections() == 1; }, kWait));
  EXPECT_TRUE(client.pingAnswered(kWait));

  ASSERT_FALSE(sim->answerPings(false));
  // A missing pong can only be shown by waiting out the whole time-out, so this one is much
  // shorter than kWait.
  EXPECT_FALSE(client.pingAnswered(milliseconds(1500)));
  // Data still flows both ways while pongs are withheld, and the stream stays well-formed.
  ASSERT_TRUE(sim->pushRouterMessage("still here").ok());
  EXPECT_EQ(client.receive(kWait), "still here");
  client.send(R"({"ack":"u2"})");
  ASSERT_TRUE(eventually([&] { return sim->router()->acks.size() == 1; }, kWait));

  ASSERT_FALSE(sim->answerPings(true));
  EXPECT_TRUE(client.pingAnswered(kWait));
  // The ping sent while pongs were withheld is counted too: one before, one during and one after
  // make at least three.
  EXPECT_GE(sim->router()->connections[0].pings, 3u);

  ASSERT_FALSE(sim->closeRouter(4001, "go away"));
  EXPECT_TRUE(client.ended(kWait));
}

}  // namespace
}  // namespace wdl::e2e
