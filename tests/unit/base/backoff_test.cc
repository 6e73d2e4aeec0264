/*
 * Runs withBackOff on a FakeClock, which records the sleeps instead of waiting, and checks the
 * attempts made, the error returned and the sleeps.
 */
#include "base/backoff.h"

#include <gtest/gtest.h>

namespace wdl {
namespace {

using std::chrono::seconds;
using Sleeps = std::vector<Clock::Duration>;

TEST(BackoffTest, SleepsDoubleAndReturnTheLastError) {
  FakeClock clock;
  std::vector<Error> errors;
  Error last = withBackOff(clock, 3, [&] {
    errors.push_back(Error::New("attempt failed"));
    return errors.back();
  });
  ASSERT_EQ(errors.size(), 3u);
  // The errors share one text, so Is has to tell them apart by identity.
  EXPECT_TRUE(last.Is(errors[2]));
  EXPECT_FALSE(last.Is(errors[1]));
  // The last failed attempt is followed by a sleep too: three attempts, three sleeps.
  EXPECT_EQ(clock.sleeps(), (Sleeps{seconds(1), seconds(2), seconds(4)}));
}

TEST(BackoffTest, SleepsAreCappedAtOneMinute) {
  FakeClock clock;
  Error err = withBackOff(clock, 10, [] { return Error::New("down"); });
  EXPECT_EQ(err.message(), "down");
  // Doubling 32 would give 64, so the seventh sleep is cut to 60, as are the three after it.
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
  EXPECT_EQ(clock.sleeps(), (Sleeps{seconds(1), seconds(2)}));
}

}  // namespace
}  // namespace wdl
