/*
 * Exercises Channel in both its forms: unbuffered, where a value passes straight from sender to
 * receiver, and buffered, where it may rest in a slot. Single-threaded tests fix order, capacity,
 * closing and timeouts, while threaded ones cover blocking and wake-ups. Threads are joined before
 * the plain variables they write are read. The stress test at the end sends a known set of numbers
 * through both forms and checks that the same set comes out.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace wdl {
namespace {

using std::chrono::seconds;

TEST(ChannelTest, UnbufferedHandsOffOnlyToAWaitingReceiver) {
  Channel<int> ch;
  EXPECT_FALSE(ch.trySend(1));  // nobody is receiving
  EXPECT_EQ(ch.tryReceive(), std::nullopt);
  std::optional<int> got;
  // The receiver blocks until the spinning trySend below meets it; got is a plain variable, so it
  // is read after the join.
  std::thread receiver([&] { got = ch.receive(); });
  while (!ch.trySend(7)) std::this_thread::yield();  // succeeds once the receiver waits
  receiver.join();
  EXPECT_EQ(got, 7);
  EXPECT_EQ(ch.size(), 0u);
}

TEST(ChannelTest, UnbufferedSendReturnsAfterTheValueIsTaken) {
  Channel<std::string> ch;
  std::atomic<bool> sent{false};
  EXPECT_EQ(ch.waitingSenders(), 0u);
  std::thread sender([&] {
    EXPECT_TRUE(ch.send("hello"));
    sent = true;
  });
  // Waiting for the sender to be registered makes the next checks meaningful: sent is still false
  // because send is blocked, not because the thread has yet to start.
  ASSERT_TRUE(wdl::testing::eventually([&] { return ch.waitingSenders() == 1; }));
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.size(), 0u);  // the value stays with its sender
  // tryReceive succeeds although size is 0, since it takes the value from the blocked sender and
  // thereby releases it.
  std::optional<std::string> got = ch.tryReceive();
  sender.join();
  EXPECT_EQ(got, "hello");
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.waitingSenders(), 0u);
}

TEST(ChannelTest, BufferedKeepsOrderAndRefusesTrySendWhenFull) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.capacity(), 2u);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_TRUE(ch.send(2));
  EXPECT_FALSE(ch.trySend(3));
  EXPECT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch.tryReceive(), 1);
  EXPECT_TRUE(ch.trySend(3));
  EXPECT_EQ(ch.receive(), 2);
  EXPECT_EQ(ch.receive(), 3);
  EXPECT_EQ(ch.tryReceive(), std::nullopt);
}

TEST(ChannelTest, BufferedSendBlocksUntilThereIsRoom) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.send(1));
  // The single slot is already taken by 1, so this send can finish only after a receive frees it.
  // The test passes whether the thread starts before or after that receive.
  std::thread sender([&] { EXPECT_TRUE(ch.send(2)); });
  EXPECT_EQ(ch.receive(), 1);
  EXPECT_EQ(ch.receive(), 2);
  sender.join();
}

TEST(ChannelTest, CloseDrainsBufferedValuesThenReportsClosed) {
  Channel<int> ch(3);
  ASSERT_TRUE(ch.send(1));
  ASSERT_TRUE(ch.send(2));
  ch.close();
  EXPECT_TRUE(ch.closed());
  // One of the three slots is still free here, so the refusal comes from the close and not from a
  // full buffer.
  EXPECT_FALSE(ch.send(3));
  EXPECT_FALSE(ch.trySend(3));
  EXPECT_EQ(ch.receive(), 1);
  EXPECT_EQ(ch.tryReceive(), 2);
  EXPECT_EQ(ch.receive(), std::nullopt);
  EXPECT_EQ(ch.receiveFor(seconds(1)), std::nullopt);
}

TEST(ChannelTest, CloseWakesBlockedReceiversAndSenders) {
  Channel<int> ch;
  // Both results start with the value the test does not expect, so a call that failed to store its
  // result would be noticed.
  std::optional<int> got = 0;
  bool sendResult = true;
  std::thread receiver([&] { got = ch.receive(); });
  Channel<int> other;
  std::thread sender([&] { sendResult = other.send(5); });
  // Waiting here ensures that close meets a blocked sender. The receiver needs no such wait for
  // the result to hold, because receiving from a closed, empty channel also gives nullopt.
  ASSERT_TRUE(wdl::testing::eventually([&] { return other.waitingSenders() == 1; }));
  ch.close();
  other.close();
  receiver.join();
  sender.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(sendResult);
  EXPECT_EQ(other.tryReceive(), std::nullopt);  // the failed send left nothing behind
  EXPECT_EQ(other.waitingSenders(), 0u);
}

TEST(ChannelTest, TimedReceiveOnFakeClockAdvancesVirtualTime) {
  FakeClock clock;
  Channel<int> ch(1);
  Clock::TimePoint start = clock.now();
  EXPECT_EQ(ch.receiveFor(clock, seconds(30)), std::nullopt);
  EXPECT_EQ(clock.now() - start, seconds(30));
  ASSERT_TRUE(ch.send(4));
  EXPECT_EQ(ch.receiveFor(clock, seconds(30)), 4);
  EXPECT_EQ(clock.now() - start, seconds(30));  // a value was there: no time passes
  ch.close();
  EXPECT_EQ(ch.receiveFor(clock, seconds(30)), std::nullopt);
  EXPECT_EQ(clock.now() - start, seconds(30));
}

TEST(ChannelTest, TimedReceiveOnRealTime) {
  Channel<int> ch(1);
  EXPECT_EQ(ch.receiveFor(std::chrono::milliseconds(1)), std::nullopt);
  EXPECT_EQ(ch.receiveFor(systemClock(), std::chrono::milliseconds(1)), std::nullopt);
  EXPECT_EQ(ch.receiveFor(-seconds(1)), std::nullopt);
  ASSERT_TRUE(ch.send(9));
  EXPECT_EQ(ch.receiveFor(seconds(60)), 9);
  ASSERT_TRUE(ch.send(10));
  EXPECT_EQ(ch.receiveFor(std::chrono::nanoseconds::max()), 10);  // no overflow of the deadline
}

// Every value sent by many producers arrives exactly once at many consumers.
void exchangeMany(size_t capacity) {
  Channel<int> ch(capacity);
  constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 3;
  std::vector<std::vector<int>> received(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    // c is captured by value because the loop goes on changing it. Each consumer appends to its
    // own vector, so the results need no lock.
    consumers.emplace_back([&, c] {
      // Mix blocking and timed receives so both paths race with the senders.
      while (true) {
        std::optional<int> v = c == 0 ? ch.receiveFor(std::chrono::microseconds(50)) : ch.receive();
        // No value does not yet mean the end: for consumer 0 it may be a mere timeout. A consumer
        // therefore leaves only once the channel is closed and empty.
        if (v) {
          received[static_cast<size_t>(c)].push_back(*v);
        } else if (ch.closed() && ch.size() == 0) {
          break;
        }
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Gives each producer its own range of numbers: producer 1 at i = 5 sends 2005, and
        // together the four cover 0 to 7999 without overlap.
        int v = p * kPerProducer + i;
        // Every third value tries the non-blocking path first and falls back to send when refused,
        // so no value is skipped.
        if (i % 3 == 0 && ch.trySend(v)) continue;
        EXPECT_TRUE(ch.send(v));
      }
    });
  }
  for (auto& t : producers) t.join();
  // Closing has to wait for the producers, since a send on a closed channel returns false. It also
  // has to come before joining the consumers, whose loops end only after the close.
  ch.close();
  for (auto& t : consumers) t.join();
  std::vector<int> all;
  for (auto& r : received) all.insert(all.end(), r.begin(), r.end());
  // Arrival order across consumers is not fixed, so the values are sorted first; a lost or doubled
  // value still shows up against 0 to 7999.
  std::sort(all.begin(), all.end());
  std::vector<int> want(kProducers * kPerProducer);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(all, want);
}

TEST(ChannelTest, ManyProducersAndConsumersUnbuffered) { exchangeMany(0); }
TEST(ChannelTest, ManyProducersAndConsumersBuffered) { exchangeMany(8); }

}  // namespace
}  // namespace wdl
