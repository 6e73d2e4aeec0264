/*
 * Checks startPinger against a scripted connection and a manual clock, so that pings, time-outs
 * and closes fall at exact virtual times. The fixture starts the pinger in SetUp; each test then
 * moves the clock and reads what the connection recorded. A step of the clock is followed by a
 * wait for a blocked timer or by polling, because the pinger's work runs on other threads. The
 * failure and stuck-log tests build their own pieces, as they need a prepared connection or log
 * before the pinger starts.
 */
#include "pxclient/router_pinger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "support/log_capture.h"
#include "unit/pxclient/router_test_support.h"

namespace wdl::pxclient {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeWSConnection;
using testing::ManualClock;

class PingerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t0 = clock.now();
    startPinger(*conn, 60s, PingerDeps{clock, stdLog(), stopped.get_token(), tasks});
  }
  void TearDown() override {
    // The stop and the clock's release come before the join, so tasks waiting on either can
    // finish. The members are destroyed only after this, so conn and clock outlive the joined
    // tasks.
    stopped.request_stop();
    clock.release();
    tasks.joinAll();
  }
  // Moves the time to t0 + offset and waits until the pinger's timer waits again.
  void at(Clock::Duration offset) {
    // Offsets count from t0, not from the previous step: at(40s) after at(20s) advances the clock
    // by 20 s.
    clock.advance(t0 + offset - clock.now());
    ASSERT_TRUE(clock.waitBlocked(1));
  }

  testing::LogCapture logs;
  ManualClock clock;
  Clock::TimePoint t0;
  // Declared after clock, whose reference it keeps, and so destroyed before it; the connection's
  // destructor joins a thread that uses the clock.
  std::shared_ptr<FakeWSConnection> conn = std::make_shared<FakeWSConnection>(clock);
  std::stop_source stopped;
  TaskGroup tasks{"wdl-test"};
};

TEST_F(PingerTest, PingsEveryTwentySecondsWhilePongsCome) {
  ASSERT_TRUE(clock.waitBlocked(1));
  for (int i = 1; i <= 6; ++i) {
    conn->pong();
    at(i * 20s);
  }
  auto controls = conn->controls();
  // One ping at the start and one for each of the six steps.
  ASSERT_EQ(controls.size(), 7u);
  for (size_t i = 0; i < controls.size(); ++i) {
    EXPECT_EQ(controls[i].frameType, net::kWSPingMessage);
    EXPECT_EQ(controls[i].at, t0 + i * 20s);
  }
  EXPECT_FALSE(conn->isClosed());
  EXPECT_FALSE(logs.contains("ping timed out"));
}

TEST_F(PingerTest, NoPongForSixtySecondsSendsCloseThenClosesFiveSecondsLater) {
  ASSERT_TRUE(clock.waitBlocked(1));
  at(20s);
  at(40s);
  // Stops one second short of the limit, so a close message sent too early would show. This step
  // adds no ping to those at 20 and 40 s.
  at(59s);
  EXPECT_EQ(conn->controlCount(net::kWSCloseMessage), 0u);
  at(60s);
  ASSERT_EQ(conn->controlCount(net::kWSCloseMessage), 1u);
  FakeWSConnection::Control close{};
  for (const auto& c : conn->controls()) {
    if (c.frameType == net::kWSCloseMessage) close = c;
  }
  EXPECT_EQ(close.at, t0 + 60s);
  EXPECT_TRUE(
      eventually([&] { return logs.contains("WS: ping timed out! Sending close message."); }));
  EXPECT_FALSE(conn->isClosed());
  clock.advance(5s);
  ASSERT_TRUE(eventually([&] { return conn->isClosed(); }));
  // Close() stores the manual clock's time at the first close, so the real time spent polling does
  // not alter it: 60 s + 5 s.
  EXPECT_EQ(*conn->closedAt(), t0 + 65s);
  EXPECT_EQ(conn->controlCount(net::kWSPingMessage), 4u);  // 0, 20, 40 and 60 s
}

TEST_F(PingerTest, EveryPongPushesTheTimeOutBack) {
  ASSERT_TRUE(clock.waitBlocked(1));
  at(50s);
  conn->pong();  // now due at 110 s
  at(60s);
  at(109s);
  EXPECT_EQ(conn->controlCount(net::kWSCloseMessage), 0u);
  at(110s);
  EXPECT_EQ(conn->controlCount(net::kWSCloseMessage), 1u);
}

TEST_F(PingerTest, APingStillGoingOutWhenTheNextIsDueClosesTheConnection) {
  conn->holdPings();
  ASSERT_TRUE(clock.waitBlocked(1));
  at(20s);
  ASSERT_TRUE(eventually([&] { return conn->isClosed(); }));
  EXPECT_EQ(*conn->closedAt(), t0 + 20s);
  EXPECT_TRUE(eventually([&] { return logs.contains("WS: error sending ping: i/o timeout"); }));
  // The fake records a held ping but drops its completion. The tick at 20 s therefore finds it
  // still outstanding and closes instead of starting a second one.
  EXPECT_EQ(conn->controlCount(net::kWSPingMessage), 1u);
}

TEST_F(PingerTest, AStopEndsThePinger) {
  ASSERT_TRUE(clock.waitBlocked(1));
  stopped.request_stop();
  // Advances directly because at() would wait for a timer to block again.
  clock.advance(20s);
  // The tick that finds the stop plans no other.
  EXPECT_TRUE(eventually([&] { return conn->pendingTasks() == 0; }));
  EXPECT_EQ(conn->controlCount(net::kWSPingMessage), 1u);
  EXPECT_FALSE(conn->isClosed());
}

TEST(PingerFailureTest, AFailedPingClosesTheConnection) {
  testing::LogCapture logs;
  ManualClock clock;
  auto conn = std::make_shared<FakeWSConnection>(clock);
  // Must be set before startPinger so that the first ping already fails, which the fixture's SetUp
  // would not allow.
  conn->failPings("broken pipe");
  std::stop_source stopped;
  TaskGroup tasks{"wdl-test"};
  Clock::TimePoint t0 = clock.now();
  startPinger(*conn, 60s, PingerDeps{clock, stdLog(), stopped.get_token(), tasks});
  ASSERT_TRUE(eventually([&] { return conn->isClosed(); }));
  EXPECT_EQ(*conn->closedAt(), t0);
  EXPECT_TRUE(eventually([&] { return logs.contains("WS: error sending ping: broken pipe"); }));
  // No further ping; the time-out still falls due and only touches the closed connection.
  ASSERT_TRUE(clock.waitBlocked(1));
  clock.advance(60s);
  EXPECT_TRUE(
      eventually([&] { return logs.contains("WS: ping timed out! Sending close message."); }));
  // The failed ping is counted too, since the fake records a control frame before it returns the
  // ping error.
  EXPECT_EQ(conn->controlCount(net::kWSPingMessage), 1u);
  stopped.request_stop();
  clock.release();
  tasks.joinAll();
}

}  // namespace
}  // namespace wdl::pxclient

namespace wdl::pxclient {
namespace {

// A log whose writes wait until released, as the log entry's do when its upload is stuck.
class StuckWriter : public Writer {
 public:
  Error write(std::string_view) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return open_; });
    return Error();
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards open_
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(PingerStuckLogTest, ATimeOutClosesTheConnectionWhileTheLogIsStuck) {
  ManualClock clock;
  auto conn = std::make_shared<FakeWSConnection>(clock);
  auto stuck = std::make_shared<StuckWriter>();
  Logger log;
  log.setOutput(stuck);
  std::stop_source stopped;
  TaskGroup tasks{"wdl-test"};
  // Runs at scope exit, also when an ASSERT returns early. Being declared after the objects it
  // uses, it is destroyed before them. The writer is released first, as a task blocked in write()
  // could not be joined.
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } atEnd{[&] {
    stuck->release();
    stopped.request_stop();
    clock.release();
    tasks.joinAll();
  }};
  Clock::TimePoint t0 = clock.now();
  startPinger(*conn, 60s, PingerDeps{clock, log, stopped.get_token(), tasks});
  ASSERT_TRUE(clock.waitBlocked(1));
  for (auto at : {20s, 40s, 60s}) {
    clock.advance(t0 + at - clock.now());
    ASSERT_TRUE(clock.waitBlocked(1));
  }
  // The close message went out at 60 s, so the close itself falls due at 65 s.
  clock.advance(5s);
  EXPECT_TRUE(eventually([&] { return conn->isClosed(); })) << "the stuck log held up the close";
  EXPECT_EQ(conn->controlCount(net::kWSCloseMessage), 1u);
}

}  // namespace
}  // namespace wdl::pxclient
