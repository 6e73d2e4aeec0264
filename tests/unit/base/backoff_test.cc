/*
 * Pins down the growth of retry waits and the retry loop built on them. The first test drives
 * Backoff::after by itself, feeding each wait back in through schedule. The others run withBackOff
 * against a FakeClock, which records the sleeps, so minutes of waiting cost no real time.
 */
#include "base/backoff.h"

#include <gtest/gtest.h>

namespace wdl {
namespace {

using std::chrono::seconds;
using Sleeps = std::vector<Clock::Duration>;

// The waits a loop sees when it starts from zero and feeds each wait back in.
Sleeps schedule(const Backoff& b, int n) {
  Sleeps out;
  Clock::Duration wait{0};
  // The assignment inside push_back both records the wait and carries it into the next round. With
  // {2s, 2, 300s}, 256 s would double to 512 s, so the next entry is 300 s.
  for (int i = 0; i < n; ++i) out.push_back(wait = b.after(wait));
  return out;
}

TEST(BackoffTest, AfterStartsAtTheFirstWaitAndGrowsToTheCap) {
  const struct {
    Backoff backoff;
    Sleeps waits;
  } cases[] = {
      {{seconds(1), 2, seconds(60)},
       {seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(32), seconds(60),
        seconds(60)}},
      {{seconds(2), 2, seconds(300)},
       {seconds(2), seconds(4), seconds(8), seconds(16), seconds(32), seconds(64), seconds(128),
        seconds(256), seconds(300), seconds(300)}},
      {{seconds(1), 3, seconds(10)}, {seconds(1), seconds(3), seconds(9), seconds(10)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(schedule(c.backoff, static_cast<int>(c.waits.size())), c.waits);
  }
  // A wait shorter than the first (a loop that was reset) starts over at the first.
  EXPECT_EQ((Backoff{seconds(2), 2, seconds(300)}.after(std::chrono::milliseconds(500))),
            seconds(2));
}

TEST(BackoffTest, SleepsDoubleAndReturnTheLastError) {
  FakeClock clock;
  std::vector<Error> errors;
  Error last = withBackOff(clock, 3, [&] {
    errors.push_back(Error::New("attempt failed"));
    return errors.back();
  });
  ASSERT_EQ(errors.size(), 3u);
  // The three errors share one text, so comparing messages could not tell them apart; Is has to
  // distinguish the individual errors.
  EXPECT_TRUE(last.Is(errors[2]));
  EXPECT_FALSE(last.Is(errors[1]));
  // The final failure is followed by a sleep too: three attempts give three waits.
  EXPECT_EQ(clock.sleeps(), (Sleeps{seconds(1), seconds(2), seconds(4)}));
}

TEST(BackoffTest, SleepsAreCappedAtOneMinute) {
  FakeClock clock;
  Error err = withBackOff(clock, 10, [] { return Error::New("down"); });
  EXPECT_EQ(err.message(), "down");
  EXPECT_EQ(clock.sleeps(),
            (Sleeps{seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(32),
                    seconds(60), seconds(60), seconds(60), seconds(60)}));
}

TEST(BackoffTest, StopsAtTheFirstSuccess) {
  FakeClock clock;
  int calls = 0;
  Error err = withBackOff(clock, 5, [&] { return ++calls < 3 ? Error::New("not yet") : Error(); });
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(calls, 3);
  // Success returns without a sleep, leaving the last two of five attempts unused.
  EXPECT_EQ(clock.sleeps(), (Sleeps{seconds(1), seconds(2)}));
}

}  // namespace
}  // namespace wdl
