#include "os/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

namespace wdl::os {
namespace {

using std::chrono::seconds;

TEST(SignalsTest, CaughtSignalsArriveInTheQueueInOrder) {
  auto queue = std::make_shared<Channel<int>>(1);
  auto notifier = notifySignals(queue, {kSigTerm, kSigInt, kSigPipe});
  ASSERT_TRUE(notifier.ok()) << notifier.error().message();

  // A second notifier would steal the first one's signals.
  EXPECT_FALSE(notifySignals(queue, {kSigTerm}).ok());

  for (int sig : {SIGTERM, SIGPIPE, SIGINT}) {
    ASSERT_EQ(raise(sig), 0);
    EXPECT_EQ(queue->receiveFor(seconds(10)), std::optional<int>(sig));
  }
}

TEST(SignalsTest, DroppingTheNotifierRestoresTheEarlierDisposition) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &before), 0);
  {
    auto queue = std::make_shared<Channel<int>>(1);
    auto notifier = notifySignals(queue, {kSigPipe});
    ASSERT_TRUE(notifier.ok());
  }
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  (void)sigaction(SIGPIPE, &before, nullptr);

  // A notifier can be created again once the first one is gone.
  auto queue = std::make_shared<Channel<int>>(1);
  auto again = notifySignals(queue, {kSigPipe});
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(raise(SIGPIPE), 0);
  EXPECT_EQ(queue->receiveFor(seconds(10)), std::optional<int>(SIGPIPE));
}

TEST(SignalsTest, AClosedQueueEndsTheReaderWithoutLosingTheProcess) {
  auto queue = std::make_shared<Channel<int>>(1);
  auto notifier = notifySignals(queue, {kSigTerm});
  ASSERT_TRUE(notifier.ok());
  queue->close();
  ASSERT_EQ(raise(SIGTERM), 0);  // still caught, not the default action
  notifier->reset();
}

}  // namespace
}  // namespace wdl::os
