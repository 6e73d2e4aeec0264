#include "pxclient/router_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "base/json.h"
#include "support/log_capture.h"
#include "support/scripted_draws.h"
#include "unit/pxclient/router_test_support.h"

namespace wdl::pxclient {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeWSConnection;
using testing::ManualClock;
using testing::scriptedDraws;

// The channel with fakes for the client: a virtual clock, a scripted dialer, a dispatch table
// whose handlers record what they get.
class RouterChannelTest : public ::testing::Test {
 protected:
  // One call of the fake dialer, with its virtual time, so that a test can compare the back-off
  // schedule exactly.
  struct Dial {
    std::string url;
    net::Headers headers;
    Clock::TimePoint at;
  };

  void SetUp() override {
    t0 = clock.now();
    dispatch["Request /agent_manager/ping"] = [this](const WSMessage& m) { record(m); };
    dispatch["Push /instance_scheduler/execute"] = [this](const WSMessage& m) { record(m); };
    makeChannel();
  }

  void makeChannel() {
    RouterDeps deps;
    deps.clientLock = &clientLock;
    deps.clock = &clock;
    deps.setHeaders = [](net::Headers& h) {
      h.set("Authorization", "Bearer tok");
      h.set("X-Account", "42");
      h.set("X-API-VERSION", "1.5");
      h.set("User-Agent", "Wendrelmo/10.0.0");
    };
    deps.routerHost = [] { return std::string("router.example:443"); };
    deps.authOK = [this] { return authOK.load(); };
    deps.stopped = stopped.get_token();
    deps.agentId = [] { return std::string("px-instance-ab12-client"); };
    deps.dispatch = &dispatch;
    deps.maxRunningHandlers = maxHandlers;
    deps.reconnectRandom = draws;
    deps.open = [this](const std::string& url, const net::Headers& headers,
                       const std::optional<net::Url>&) {
      std::lock_guard<std::mutex> lock(mu);
      dials.push_back({url, headers, clock.now()});
      net::WSDialResult out;
      if (results.empty()) {
        out.error = Error::New("dial tcp router.example:443: connection refused");
        return out;
      }
      out = std::move(results.front());
      results.pop_front();
      return out;
    };
    channel = std::make_unique<RouterChannel>(std::move(deps));
  }

  void TearDown() override {
    // The stop is requested before the clock lets the waiters go, so a woken thread finds it set
    // and does not start another attempt. The channel goes last, while the fields it points to
    // still exist.
    stopped.request_stop();
    clock.release();
    channel.reset();
  }

  void record(const WSMessage& m) {
    std::lock_guard<std::mutex> lock(mu);
    handled.push_back(m);
  }
  std::vector<WSMessage> handledMessages() {
    // Returns a copy, so the caller can walk it without the lock while handlers go on recording.
    std::lock_guard<std::mutex> lock(mu);
    return handled;
  }

  // The next dial gives this connection (or fails with the dial error when none is queued).
  std::shared_ptr<FakeWSConnection> nextConnection() {
    // The test shares the connection with the queued result, so it can still add frames and
    // inspect it after the channel has taken it.
    auto conn = std::make_shared<FakeWSConnection>(clock);
    net::WSDialResult r;
    r.conn = conn;
    std::lock_guard<std::mutex> lock(mu);
    results.push_back(std::move(r));
    return conn;
  }
  void nextDialFails(net::WSDialResult r) {
    // An empty result gets the ordinary refusal, so nextDialFails({}) is enough where the kind of
    // error does not matter.
    if (!r.error) r.error = Error::New("dial tcp router.example:443: connection refused");
    std::lock_guard<std::mutex> lock(mu);
    results.push_back(std::move(r));
  }
  std::vector<Dial> dialsSoFar() {
    std::lock_guard<std::mutex> lock(mu);
    return dials;
  }

  // The extra text is spliced in behind the data object as further JSON members, so it must begin
  // with a comma, as in ,"expires_at":0.
  static std::string message(const std::string& uuid, const std::string& extra = "",
                             const std::string& type = "Request",
                             const std::string& path = "/agent_manager/ping") {
    return R"({"uuid":")" + uuid + R"(","from":"rs","version":24,"type":")" + type +
           R"(","path":")" + path + R"(","data":{"k":"v"})" + extra + "}";
  }

  testing::LogCapture logs;
  ManualClock clock;
  Clock::TimePoint t0;
  Mutex clientLock;
  std::atomic<bool> authOK{true};
  std::stop_source stopped;  // the client's stop
  size_t maxHandlers = 0;
  std::function<double()> draws;  // null: the channel's own random source
  WSDispatch dispatch;
  std::mutex mu;  // guards dials, results and handled
  std::vector<Dial> dials;
  std::deque<net::WSDialResult> results;
  std::vector<WSMessage> handled;
  std::unique_ptr<RouterChannel> channel;
  requestTimer timer{clock, stdLog()};
};

TEST_F(RouterChannelTest, AcknowledgesEveryMessageAndDispatchesOnlyFreshOnes) {
  clock.makeDriver();
  auto conn = nextConnection();
  // One second before the virtual start time, in whole seconds since the epoch, so the message has
  // already expired when it is read.
  std::string expiredAt = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(t0.time_since_epoch()).count() - 1);
  conn->pushText(message("m1"));
  conn->pushText(message("m1"));                                   // same uuid again
  conn->pushText(message("m2", R"(,"expires_at":)" + expiredAt));  // expired
  conn->pushText(message("m3", R"(,"tries":["m1"])"));             // redelivery of m1
  conn->pushText(message("m4", "", "Request", "/nobody/home"));    // no handler
  conn->pushText(message("m2", R"(,"expires_at":0)"));             // expiry never recorded it
  conn->pushText(message("m5", "", "Push", "/instance_scheduler/execute"));
  // Once the queued frames are used up the read reports an unexpected end, which lets
  // doWsConnection return to the test.
  conn->endWhenDrained();

  channel->doWsConnection(timer);

  // Acknowledgements are written by the read loop itself, so the list is complete and in order on
  // return. The duplicate, expired and unhandled messages are in it too.
  EXPECT_EQ(conn->written(),
            (std::vector<std::string>{R"({"ack":"m1"})", R"({"ack":"m1"})", R"({"ack":"m2"})",
                                      R"({"ack":"m3"})", R"({"ack":"m4"})", R"({"ack":"m2"})",
                                      R"({"ack":"m5"})"}));
  // Handlers run on their own threads and may still be busy when the read loop has ended.
  ASSERT_TRUE(eventually([&] { return handledMessages().size() == 3; }));
  std::vector<std::string> uuids;
  for (const auto& m : handledMessages()) {
    uuids.push_back(m.Uuid);
    EXPECT_EQ(m.cl, channel.get());
    EXPECT_EQ(m.recvAt, t0);
    EXPECT_EQ(m.Data, Json::parse(R"({"k":"v"})"));
  }
  // The handlers finish in no fixed order, so the ids are sorted before comparing.
  std::sort(uuids.begin(), uuids.end());
  EXPECT_EQ(uuids, (std::vector<std::string>{"m1", "m2", "m5"}));

  EXPECT_TRUE(logs.contains("WS: dispatching 'Request /agent_manager/ping' for m1"));
  EXPECT_TRUE(logs.contains("WS: dispatching 'Push /instance_scheduler/execute' for m5"));
  // The repeated m1 and m3, which names m1 among its tries.
  EXPECT_EQ(logs.count("WS: Duplicate message Request /agent_manager/ping"), 2u);
  EXPECT_TRUE(logs.contains("WS: Expired message Request /agent_manager/ping (expired at "));
  EXPECT_TRUE(logs.contains("WS: no handler for 'Request /nobody/home'"));
  EXPECT_TRUE(logs.contains("WS: details: " + message("m4", "", "Request", "/nobody/home")));
  EXPECT_TRUE(logs.contains("WS: ReadMessage unexpected EOF"));
  EXPECT_TRUE(logs.contains("doWsConnection is exiting"));
  EXPECT_EQ(conn->readLimit(), 104857600);
  // A real connection: the next attempt may start 2 s after this one did.
  EXPECT_EQ(timer.next(), t0 + 2s);
}

TEST_F(RouterChannelTest, BadInputEndsTheConnection) {
  struct Case {
    std::function<void(FakeWSConnection&)> script;
    std::string logLine;
  };
  const Case cases[] = {
      {[](FakeWSConnection& c) { c.pushFrame(net::kWSBinaryMessage, message("b")); },
       "WS: invalid message type=2"},
      {[](FakeWSConnection& c) { c.pushText("not json at all"); },
       "WS: Error reading or unmarshalling message: "},
      {[](FakeWSConnection& c) { c.pushText(R"({"uuid":"l","data":["a","list"]})"); },
       "WS: Error reading or unmarshalling message: json: cannot unmarshal array into field data "
       "of type object"},
      {[](FakeWSConnection& c) {
         // The acknowledgement is the first write, so its failure ends the connection before the
         // message is dispatched.
         c.failWrites("broken pipe");
         c.pushText(message("w"));
       },
       "WS: Error sending ack: broken pipe"},
      {[](FakeWSConnection& c) { c.pushError("connection reset by peer"); },
       "WS: ReadMessage connection reset by peer"},
  };
  clock.makeDriver();
  // The expected back-off doubles from case to case: 2, 4, 8, 16 and 32 s.
  Clock::Duration step = 2s;
  for (const Case& c : cases) {
    auto conn = nextConnection();
    c.script(*conn);
    // A good message behind the bad input. It must stay unread, which the single nextReaderCalls
    // below confirms.
    conn->pushText(message("never-read"));
    // Lifts the wait left by the previous case, so the attempt begins at the time stored in start.
    timer.notBeforeTime(clock.now());
    Clock::TimePoint start = clock.now();
    channel->doWsConnection(timer);
    EXPECT_TRUE(logs.contains(c.logLine)) << c.logLine;
    EXPECT_EQ(conn->nextReaderCalls(), 1u) << c.logLine;
    EXPECT_TRUE(handledMessages().empty());
    // Closed 5 s after the read loop ended, not before.
    EXPECT_FALSE(conn->isClosed()) << c.logLine;
    ASSERT_TRUE(clock.advanceUntil([&] { return conn->isClosed(); })) << c.logLine;
    EXPECT_GE(*conn->closedAt(), start + 5s) << c.logLine;
    // No message was handled, so the back-off grows.
    EXPECT_EQ(timer.backoff(), step) << c.logLine;
    step *= 2;
  }
  EXPECT_EQ(logs.count("WS: closing"), std::size(cases));
}

TEST_F(RouterChannelTest, ClosesTheConnectionFiveSecondsAfterItsReadLoopEnds) {
  auto conn = nextConnection();
  conn->pushFrame(net::kWSBinaryMessage, "x");
  // Called directly, without a dial or back-off. The result is false because no message was
  // handled, and doWsConnection's back-off depends on that.
  EXPECT_FALSE(channel->handleWsRequests(conn));
  ASSERT_TRUE(clock.waitBlocked(2));  // the pinger's timer and the closing task
  // Stops one nanosecond short of the delay, to pin the close to exactly 5 s.
  clock.advance(5s - 1ns);
  // Waits until both threads have gone back to waiting, since otherwise a close that came too
  // early could still be under way when isClosed is read.
  ASSERT_TRUE(clock.waitBlocked(2));
  EXPECT_FALSE(conn->isClosed());
  clock.advance(1ns);
  ASSERT_TRUE(eventually([&] { return conn->isClosed(); }));
  EXPECT_EQ(*conn->closedAt(), t0 + 5s);
  EXPECT_TRUE(eventually([&] { return logs.contains("WS: closing"); }));
}

TEST_F(RouterChannelTest, ReconnectsOnTheBackOffSchedule) {
  clock.makeDriver();
  enum Kind { Fail, TimedOut, Empty, Real, LongReal };
  const Kind script[] = {Fail, Fail, Empty, Real, Fail, Fail, LongReal, Fail, TimedOut, Empty};
  for (Kind k : script) {
    if (k == Fail) {
      nextDialFails({});
      continue;
    }
    if (k == TimedOut) {
      net::WSDialResult r;
      r.error = Error::TimedOut("dial tcp router.example:443: Connection timed out");
      nextDialFails(std::move(r));
      continue;
    }
    auto conn = nextConnection();
    // Moves the clock during the read, so the connection outlives the 2 s gap between attempts.
    if (k == LongReal) conn->pushAdvance(30s);
    // The queue already holds this connection, so the fourth entry sends id-4 and the seventh
    // id-7. Distinct ids keep the second message from being dropped as a duplicate.
    if (k != Empty) conn->pushText(message("id-" + std::to_string(results.size())));
    conn->endWhenDrained();
  }
  // Offsets of each attempt from the first, in seconds.
  const int expected[] = {
      0,   // fail: step 2
      2,   // fail: step 4
      6,   // empty connection: step 8
      14,  // real: next 2 s after its start
      16,  // fail: step 4 (the step was reset to 2)
      20,  // fail: step 8
      28,  // lasts 30 s: the next may start at once
      58,  // fail: step 4
      62,  // time-out: the step stays 4
      66,  // empty: step 8
  };
  // One call makes one attempt, after waiting out what the attempt before it left in the timer.
  for (size_t i = 0; i < std::size(script); ++i) channel->doWsConnection(timer);
  auto got = dialsSoFar();
  ASSERT_EQ(got.size(), std::size(expected));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(got[i].at - t0).count(), expected[i])
        << "attempt " << i;
  }
  EXPECT_TRUE(logs.contains("WS connect: dial tcp router.example:443: connection refused -- "));
  EXPECT_TRUE(logs.contains("Next retry : "));
}

TEST_F(RouterChannelTest, TheFirstReconnectAfterALostConnectionWaitsUpToTwentySecondsMore) {
  clock.makeDriver();
  // Each draw against where the next connect starts after a connection is lost. After a real
  // one: at least 2 s after its start, or at once after a longer one, plus the draw's part of
  // 20 s. After one that never read a message, as an idle agent's: its back-off step after its
  // start (long past here), or now, plus the draw's part of 20 s.
  const struct {
    bool real;
    double draw;
    Clock::Duration lasted;
    Clock::Duration wait;  // from the end of the connection to the next connect
  } cases[] = {
      // Each one that was not real follows a real one, so its step is 8 s.
      {true, 0.0, 0s, 2s},    {false, 0.0, 45s, 0s},       {true, 0.5, 0s, 12s},
      {false, 0.5, 45s, 10s}, {true, 0.9375, 0s, 20750ms}, {false, 0.9375, 45s, 18750ms},
      {true, 0.0, 30s, 0s},   {true, 0.25, 30s, 5s},       {true, 0.9375, 30s, 18750ms},
      {true, 1.0, 30s, 0s},  // a draw outside [0, 1) counts as 0
      {true, -3, 1s, 1s},
  };
  std::vector<double> draws;
  for (const auto& c : cases) {
    // A lost connection that was not real draws its back-off factor first; the failed connect
    // after each draws one too.
    if (!c.real) draws.push_back(0.5);
    draws.insert(draws.end(), {c.draw, 0.5});
  }
  requestTimer spread{clock, stdLog(), {}, RouterChannel::reconnectSpread(scriptedDraws(draws))};
  int id = 0;
  for (const auto& c : cases) {
    auto conn = nextConnection();
    if (c.lasted > 0s) conn->pushAdvance(c.lasted);
    if (c.real) conn->pushText(message("id-" + std::to_string(++id)));
    conn->endWhenDrained();
    channel->doWsConnection(spread);
    Clock::TimePoint ended = clock.now();
    nextDialFails({});
    channel->doWsConnection(spread);
    auto got = dialsSoFar();
    EXPECT_EQ(got.back().at - ended, c.wait)
        << c.real << " " << c.draw << " after " << c.lasted.count();
    if (c.real) {
      EXPECT_EQ(spread.backoff(), 4s);  // the step itself keeps the fixed schedule
    }
    spread.notBeforeTime(clock.now());
  }
}

TEST_F(RouterChannelTest, EachBackOffWaitIsItsStepTimesAFactorFromPointEightToOnePointTwo) {
  clock.makeDriver();
  const double draws[] = {0.0, 0.5, 0.999999, 0.25, 1.0, 0.75};
  requestTimer spread{clock,
                      stdLog(),
                      {},
                      RouterChannel::reconnectSpread(
                          scriptedDraws(std::vector<double>(std::begin(draws), std::end(draws))))};
  for (size_t i = 0; i <= std::size(draws); ++i) nextDialFails({});
  for (size_t i = 0; i <= std::size(draws); ++i) channel->doWsConnection(spread);
  auto got = dialsSoFar();
  ASSERT_EQ(got.size(), std::size(draws) + 1);
  Clock::Duration step = 2s;
  for (size_t i = 0; i < std::size(draws); ++i) {
    const double u = draws[i] < 1 ? draws[i] : 0;
    const Clock::Duration want =
        std::chrono::duration_cast<Clock::Duration>(step * (0.8 + (1.2 - 0.8) * u));
    const Clock::Duration gap = got[i + 1].at - got[i].at;
    EXPECT_EQ(gap, want) << "wait " << i;
    EXPECT_GE(gap, std::chrono::duration_cast<Clock::Duration>(step * 0.8)) << "wait " << i;
    EXPECT_LT(gap, std::chrono::duration_cast<Clock::Duration>(step * 1.2)) << "wait " << i;
    step *= 2;
  }
  EXPECT_EQ(spread.backoff(), 128s);  // doubling from 2 s as without the spread
  EXPECT_EQ(logs.count("Next retry : "), std::size(draws) + 1);
}

TEST_F(RouterChannelTest, TheConnectionTaskSpreadsItsReconnectsWithItsRandomSource) {
  draws = [] { return 0.5; };
  makeChannel();
  auto first = nextConnection();
  first->pushText(message("r1"));
  first->endWhenDrained();
  channel->StartWebsocket();
  ASSERT_TRUE(clock.advanceUntil([&] { return dialsSoFar().size() == 2; }));
  // 2 s after the first connect's start, and half of 20 s more; exact to one step of the clock
  // each way (the start and the dial read it at different moments).
  Clock::Duration second = dialsSoFar()[1].at - dialsSoFar()[0].at;
  EXPECT_GE(second, 11750ms);
  EXPECT_LE(second, 12250ms);
}

TEST_F(RouterChannelTest, WithoutATokenLooksAgainEverySecond) {
  clock.makeDriver();
  authOK = false;
  // The wait falls at the start of the next call, so three calls take two seconds and the fourth,
  // which finds the token, dials at the third.
  for (int i = 0; i < 3; ++i) channel->doWsConnection(timer);
  EXPECT_TRUE(dialsSoFar().empty());
  EXPECT_EQ(clock.now(), t0 + 2s);  // two waits of one second
  authOK = true;
  channel->doWsConnection(timer);
  ASSERT_EQ(dialsSoFar().size(), 1u);
  EXPECT_EQ(dialsSoFar()[0].at, t0 + 3s);
}

TEST_F(RouterChannelTest, OpensTheRouterUrlWithTheRouterHeaders) {
  clock.makeDriver();
  // No connection is queued, so both dials fail. Their recorded URL and headers are what counts
  // here.
  channel->doWsConnection(timer);
  channel->SetInsecure();
  // Clears the back-off of the failed first attempt, so the second does not have to wait.
  timer.notBeforeTime(clock.now());
  channel->doWsConnection(timer);
  auto got = dialsSoFar();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].url, "wss://router.example:443/router/connect");
  EXPECT_EQ(got[1].url, "ws://router.example:443/router/connect");
  const net::Headers& h = got[0].headers;
  EXPECT_EQ(h.get("Authorization"), "Bearer tok");
  EXPECT_EQ(h.get("X-Account"), "42");
  EXPECT_EQ(h.get("User-Agent"), "Wendrelmo/10.0.0");
  EXPECT_EQ(h.get("X-API-VERSION"), "2.0");
  EXPECT_EQ(h.get("Origin"), "Trellum");
  size_t versions = 0;
  // Counts the header's entries. The client had already set 1.5, so adding 2.0 instead of
  // replacing it would give two.
  for (const auto& [name, value] : h.all()) versions += name == "X-API-VERSION";
  EXPECT_EQ(versions, 1u);
  EXPECT_TRUE(logs.contains("Opening Websocket to wss://router.example:443/router/connect\n"));
}

TEST_F(RouterChannelTest, RefusedHandshakeIsLoggedWithTheStartOfTheBody) {
  clock.makeDriver();
  net::WSDialResult r;
  r.error = Error::New("websocket: bad handshake");
  r.response = std::make_unique<net::HttpResponse>();
  r.response->statusCode = 403;
  r.response->status = "403 Forbidden";
  // 80 characters that belong in the log line, followed by text that must be cut off.
  r.response->body = std::make_unique<StringReader>(std::string(80, 'x') + "beyond the first 80");
  nextDialFails(std::move(r));
  channel->doWsConnection(timer);
  EXPECT_TRUE(logs.contains("WS connect: websocket: bad handshake -- 403 Forbidden -- " +
                            std::string(80, 'x') + "\n"));
  EXPECT_FALSE(logs.contains("beyond"));
  EXPECT_TRUE(logs.contains("doWsConnection is exiting"));
}

TEST_F(RouterChannelTest, ConnectCallbackRunsBeforeTheFirstRead) {
  clock.makeDriver();
  auto conn = nextConnection();
  conn->pushText(message("c1"));
  conn->endWhenDrained();
  std::vector<size_t> readsBefore;
  channel->SetOnWebsocketConnect([&] { readsBefore.push_back(conn->nextReaderCalls()); });
  channel->doWsConnection(timer);
  // A single entry of zero shows that the callback ran once and that no read had begun.
  EXPECT_EQ(readsBefore, std::vector<size_t>{0});
}

TEST_F(RouterChannelTest, SendingNeedsAConnectionAndThenUsesTheLastOne) {
  clock.makeDriver();
  EXPECT_EQ(channel->WSSendRaw("x").message(), "Ooops, websocket not open yet");
  auto conn = nextConnection();
  conn->endWhenDrained();
  channel->doWsConnection(timer);
  // The connection closes 5 s after its read loop ended, so the clock has to move before a write
  // can fail.
  ASSERT_TRUE(clock.advanceUntil([&] { return conn->isClosed(); }));
  // The lost connection is kept: its own write error is reported.
  EXPECT_EQ(channel->WSSendRaw("x").message(), "use of closed network connection");
  // The check passes on the closed connection as well, since the channel still holds it.
  EXPECT_TRUE(channel->WSSelfCheck().ok());
}

TEST_F(RouterChannelTest, SelfCheckGivesUpAfterFiveChecks) {
  clock.makeDriver();
  EXPECT_EQ(channel->WSSelfCheck().message(), "Websocket connection not open");
  EXPECT_EQ(logs.count("WS: Websocket connection check failed - retrying"), 5u);
  // A second is waited after each of the five failed checks, the last one included.
  EXPECT_EQ(clock.now(), t0 + 5s);
}

TEST_F(RouterChannelTest, SelfCheckWaitsForTheFirstConnection) {
  auto conn = nextConnection();
  std::thread checker([&] { EXPECT_TRUE(channel->WSSelfCheck().ok()); });
  // The clock has no driver here, so the checker stays in its one-second wait until the test moves
  // the time.
  ASSERT_TRUE(clock.waitBlocked(1));  // after the first failed check
  channel->StartWebsocket();
  // By its first read the channel has stored the connection, so the second check is sure to find
  // it.
  ASSERT_TRUE(eventually([&] { return conn->nextReaderCalls() == 1; }));
  clock.advance(1s);
  checker.join();
  EXPECT_EQ(logs.count("WS: Websocket connection check failed - retrying"), 1u);
}

TEST_F(RouterChannelTest, HandlersReplyThroughTheChannel) {
  clock.makeDriver();
  // Replaced before StartWebsocket, while no other thread can be looking in the table.
  dispatch["Request /agent_manager/ping"] = [](const WSMessage& m) {
    OrderedJson result = OrderedJson::object();
    result["json_class"] = "Pallix::OperationResult";
    result["data"] = OrderedJson::array({0, nullptr});
    (void)m.Reply(result);
  };
  auto conn = nextConnection();
  conn->pushText(message("p1"));
  channel->StartWebsocket();  // a thread of its own keeps the connection open
  // The acknowledgement is entry 0 and the handler's reply entry 1. The connection is not told to
  // end, so it is still there to carry the reply.
  ASSERT_TRUE(conn->waitWritten(2));
  auto reply = Json::parse(conn->written()[1]);
  EXPECT_EQ(reply["routing_keys"], Json::parse(R"(["response"])"));
  EXPECT_EQ(reply["event"]["from"], "px-instance-ab12-client");
  EXPECT_EQ(reply["event"]["type"], "Result");
  EXPECT_EQ(reply["event"]["data"]["request_uuid"], "p1");
  EXPECT_EQ(reply["event"]["data"]["request_from"], "rs");
  EXPECT_TRUE(logs.contains("WS: reply to p1"));
}

TEST_F(RouterChannelTest, AFloodOfSlowHandlersIsCappedNotQueued) {
  channel.reset();  // rebuilt with a cap of two
  maxHandlers = 2;
  makeChannel();
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  std::atomic<int> started{0};
  // Whatever happens below, the handlers are let go before the channel joins them.
  auto release = [&] {
    // The flag changes under the lock, so a handler between its test of the flag and its wait
    // cannot miss the wake-up.
    std::lock_guard<std::mutex> lock(gateMu);
    open = true;
    gateCv.notify_all();
  };
  // Declared after the gate and the counter, so it runs before they are destroyed, also when an
  // ASSERT leaves the test early. TearDown would be too late: handlers still running would use
  // locals that are gone.
  struct OnExit {
    std::function<void()> f;
    ~OnExit() { f(); }
  } letGo{[&] {
    release();
    stopped.request_stop();
    clock.release();
    channel.reset();
  }};
  dispatch["Request /agent_manager/ping"] = [&](const WSMessage&) {
    ++started;
    std::unique_lock<std::mutex> lock(gateMu);
    gateCv.wait(lock, [&] { return open; });
  };
  auto conn = nextConnection();
  for (int i = 0; i < 5; ++i) conn->pushText(message("f" + std::to_string(i)));
  conn->endWhenDrained();
  channel->doWsConnection(timer);
  EXPECT_EQ(conn->written().size(), 5u);  // every message is still acknowledged
  ASSERT_TRUE(eventually([&] { return started == 2; }));
  // Five messages less the two that hold the places: f0 and f1 run, f2 to f4 are dropped.
  EXPECT_EQ(logs.count("WS: 2 handlers are still running, dropping 'Request /agent_manager/ping'"),
            3u);

  // A dropped message was not recorded as seen, so its redelivery runs once the two running
  // handlers have ended and made room.
  release();
  ASSERT_TRUE(eventually([&] { return channel->runningHandlers() == 0; }));
  // The next attempt has to wait out the 2 s gap, and from here the test thread's own wait moves
  // the clock.
  clock.makeDriver();
  auto again = nextConnection();
  again->pushText(message("g2", R"(,"tries":["f2"])"));
  again->pushText(message("g0", R"(,"tries":["f0"])"));  // f0 ran: this one is a duplicate
  again->endWhenDrained();
  channel->doWsConnection(timer);
  // Only g2 adds to the two earlier starts.
  EXPECT_TRUE(eventually([&] { return started == 3; }));
  EXPECT_EQ(logs.count("WS: Duplicate message Request /agent_manager/ping"), 1u);
}

TEST_F(RouterChannelTest, AThrowingHandlerIsLoggedNotFatal) {
  clock.makeDriver();
  dispatch["Request /boom"] = [](const WSMessage&) { throw std::runtime_error("bad handler"); };
  auto conn = nextConnection();
  conn->pushText(message("b1", "", "Request", "/boom"));
  conn->pushText(message("b2"));
  conn->endWhenDrained();
  channel->doWsConnection(timer);
  // An exception that left the handler's thread would end the whole process, so it has to be
  // caught there and logged.
  EXPECT_TRUE(eventually(
      [&] { return logs.contains("WS: handler for 'Request /boom' failed: bad handler"); }));
  // The message behind the failing one still reaches its handler, so the read loop was not
  // disturbed.
  EXPECT_TRUE(eventually([&] { return handledMessages().size() == 1; }));
}

TEST_F(RouterChannelTest, PingTimeOutEndsTheReadLoop) {
  auto conn = std::make_shared<FakeWSConnection>(clock);
  std::atomic<bool> ended{false};
  // handleWsRequests blocks until the read ends, so it gets a thread and the test keeps control of
  // the clock.
  std::thread loop([&] {
    channel->handleWsRequests(conn);
    ended = true;
  });
  ASSERT_TRUE(clock.waitBlocked(1));  // the pinger's timer
  // Moves in steps of 20 s and waits for the pinger to be blocked again after each one. A single
  // jump to 60 s could pass over timers it had not set yet.
  for (auto t : {20s, 40s, 60s}) {
    clock.advance(t0 + t - clock.now());
    ASSERT_TRUE(clock.waitBlocked(1));
  }
  // With no answer to the pings, a close frame goes out at 60 s. The peer then has 5 s before the
  // connection is closed, which ends the blocked read at 65 s.
  EXPECT_EQ(conn->controlCount(net::kWSCloseMessage), 1u);
  EXPECT_FALSE(ended);
  clock.advance(5s);
  loop.join();
  EXPECT_EQ(*conn->closedAt(), t0 + 65s);
  EXPECT_TRUE(logs.contains("WS: ReadMessage use of closed network connection"));
}

TEST_F(RouterChannelTest, PingTimeOutBreaksAWriteStuckOnADeadPeer) {
  auto conn = nextConnection();
  conn->blockWrites();
  conn->pushText(message("s1"));  // its acknowledgement never goes out
  std::atomic<bool> ended{false};
  std::thread task([&] {
    channel->doWsConnection(timer);
    ended = true;
  });
  // The read loop holds the client's lock in the stuck write; the pinger must not need it.
  ASSERT_TRUE(clock.waitBlocked(1));
  for (auto t : {20s, 40s, 60s}) {
    clock.advance(t0 + t - clock.now());
    ASSERT_TRUE(clock.waitBlocked(1));
  }
  // The close frame gets out although the acknowledgement is still stuck in its write.
  EXPECT_EQ(conn->controlCount(net::kWSCloseMessage), 1u);
  // Closing the connection at 65 s makes the stuck write return with an error, and only then can
  // the task be joined.
  clock.advance(5s);
  task.join();
  EXPECT_EQ(*conn->closedAt(), t0 + 65s);
  EXPECT_TRUE(logs.contains("WS: Error sending ack: use of closed network connection"));
}

TEST_F(RouterChannelTest, ShutdownEndsAnOpenConnection) {
  auto conn = nextConnection();
  channel->StartWebsocket();
  // Waits until the loop is in its read, so the shutdown meets an open connection rather than one
  // still being dialed.
  ASSERT_TRUE(eventually([&] { return conn->nextReaderCalls() == 1; }));
  stopped.request_stop();
  clock.release();
  channel->shutdown();
  // Checked without polling: the connection must already be closed when shutdown returns.
  EXPECT_TRUE(conn->isClosed());
}

}  // namespace
}  // namespace wdl::pxclient
