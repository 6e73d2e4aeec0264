#include "base/clock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <optional>
#include <thread>

#include "base/mutex.h"
#include "support/returns.h"

namespace wdl {
namespace {

using namespace std::chrono_literals;

TEST(SystemClockTest, AStopEndsAWaitAtOnceAndAStoppedWaitDoesNotStart) {
  Clock& clock = systemClock();
  std::stop_source stop;
  bool result = true;
  // An hour: the test ends only because the stop ends the wait.
  std::thread waiter([&] { result = clock.waitFor(1h, stop.get_token()); });
  // The pause lets the waiter get into its wait before the stop; if it has not, the wait still
  // returns false.
  std::this_thread::sleep_for(10ms);
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(clock.waitFor(1h, stop.get_token()));
  EXPECT_FALSE(clock.waitUntil(Clock::TimePoint::max(), stop.get_token()));
}

// The stop request's callback wakes the wait, and the waiting thread then unregisters that
// callback while the requesting thread may still be inside it; the unregistering has to wait for
// the callback's end without losing the wake-up, every time.
TEST(SystemClockTest, StopsRacingTheirWaitsNeverHangEither) {
  Clock& clock = systemClock();
  wdl::testing::returns("a wait stopped by another thread", [&] {
    constexpr int kRounds = 5000;
    Mutex mu;
    std::condition_variable_any armed;
    std::optional<std::stop_source> current;  // the wait's source, once the waiter made it
    int done = 0;
    std::thread waiter([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::stop_source stop;
        {
          MutexLock lock(mu);
          current = stop;
        }
        armed.notify_one();
        EXPECT_FALSE(clock.waitFor(1h, stop.get_token()));
      }
    });
    for (int i = 0; i < kRounds; ++i) {
      std::stop_source stop;
      {
        UniqueMutexLock lock(mu);
        lock.wait(armed, [&] { return current.has_value(); });
        stop = *current;
        current.reset();
      }
      stop.request_stop();
      ++done;
    }
    waiter.join();
    EXPECT_EQ(done, kRounds);
  });
}

TEST(SystemClockTest, AWaitRunsItsTimeUnlessStopped) {
  Clock& clock = systemClock();
  std::stop_source stop;
  Clock::TimePoint start = clock.now();
  EXPECT_TRUE(clock.waitFor(5ms, stop.get_token()));
  EXPECT_GE(clock.now() - start, 5ms);
  EXPECT_TRUE(clock.waitUntil(start, stop.get_token()));  // already past
  // A default stop_token can never be stopped, and a negative duration counts as already over.
  EXPECT_TRUE(clock.waitFor(-1s, std::stop_token{}));
}

TEST(ClockTest, AfterSaturatesAndWallAtMapsSteadyTimesToDates) {
  FakeClock clock;
  // Adding the largest duration to now would overflow, so after() clamps to the last time point.
  // The smallest duration is expected to give the plain sum.
  EXPECT_EQ(clock.after(Clock::Duration::max()), Clock::TimePoint::max());
  EXPECT_EQ(clock.after(Clock::Duration::min()),
            Clock::TimePoint(clock.now().time_since_epoch() + Clock::Duration::min()));
  EXPECT_EQ(clock.after(2s), clock.now() + 2s);
  EXPECT_EQ(clock.wallAt(clock.now() + 90s), clock.wallNow() + 90s);
  EXPECT_EQ(clock.wallNow().time_since_epoch(), 1'700'000'000s);
}

TEST(FakeClockTest, WaitsMoveTheTimeAtOnceAndAStoppedWaitMovesNothing) {
  FakeClock clock;
  Clock::TimePoint t0 = clock.now();
  std::stop_source stop;
  EXPECT_TRUE(clock.waitFor(3s, stop.get_token()));
  clock.sleep(1s);
  EXPECT_TRUE(clock.waitUntil(t0 + 2s, stop.get_token()));  // past: the time stays
  EXPECT_EQ(clock.now(), t0 + 4s);
  stop.request_stop();
  EXPECT_FALSE(clock.waitFor(10s, stop.get_token()));
  EXPECT_EQ(clock.now(), t0 + 4s);
  // Only 3s and 1s are recorded: neither the wait for a past time nor the stopped one counts as a
  // sleep.
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{3s, 1s}));
  clock.sleep(Clock::Duration::max());  // saturates instead of wrapping
  EXPECT_EQ(clock.now(), Clock::TimePoint::max());
}

}  // namespace
}  // namespace wdl
