#include "os/process_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace wdl::os {
namespace {

// Two waits at once: the child is awaited and reaped once, and both waits, and a later one, get
// the same outcome. A second reap would collect nothing (or another process's child).
TEST(ProcessStateTest, ConcurrentWaitsReapOnceAndShareTheOutcome) {
  ProcessState state(42);
  std::promise<void> exited;
  std::shared_future<void> exitedSignal = exited.get_future().share();
  std::atomic<int> awaits{0}, reaps{0};
  auto wait = [&] {
    return state.wait(
        [&] {
          ++awaits;
          exitedSignal.wait();
        },
        [&] {
          ++reaps;
          return ProcessState::Exit{3, Error::New("exit status 3")};
        });
  };
  std::future<Error> first = std::async(std::launch::async, wait);
  std::future<Error> second = std::async(std::launch::async, wait);
  // A signal may be sent while the child is awaited: the wait holds no lock then.
  while (awaits.load() == 0) std::this_thread::yield();
  EXPECT_FALSE(state.withReaped([](bool reaped) { return reaped; }));
  exited.set_value();
  EXPECT_EQ(first.get().message(), "exit status 3");
  EXPECT_EQ(second.get().message(), "exit status 3");
  EXPECT_EQ(wait().message(), "exit status 3");
  EXPECT_EQ(awaits.load(), 1);
  EXPECT_EQ(reaps.load(), 1);
  EXPECT_EQ(state.exitCode(), 3);
  EXPECT_TRUE(state.withReaped([](bool reaped) { return reaped; }));
  EXPECT_EQ(state.pid(), 42);
}

TEST(ProcessStateTest, OutputEndAndFirstWriterError) {
  ProcessState state(7);
  EXPECT_EQ(state.exitCode(), -1);  // before the wait
  EXPECT_FALSE(state.outputDone());
  EXPECT_FALSE(state.waitOutput(std::chrono::milliseconds(0)));
  state.recordOutputError(Error::New("first"));
  state.recordOutputError(Error::New("second"));
  std::thread copier([&] { state.finishOutput(); });
  EXPECT_TRUE(state.waitOutput(std::chrono::hours(1)));
  copier.join();
  EXPECT_TRUE(state.outputDone());
  EXPECT_EQ(state.outputError().message(), "first");
}

}  // namespace
}  // namespace wdl::os
