#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace wdl {
namespace {

// Eight tasks that wait until all eight have started: they get there only if each got a thread
// at once.
TEST(TaskGroupTest, RunsEveryTaskAtOnceUpToTheLimit) {
  TaskGroup group("wdl-test", 8, 2);
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool release = false;
  auto task = [&] {
    std::unique_lock<std::mutex> lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  for (int round = 0; round < 3; ++round) {  // later rounds reuse the idle threads
    arrived = 0;
    release = false;
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(group.spawn(task));
    {
      std::unique_lock<std::mutex> lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == 8; }));
    }
    EXPECT_FALSE(group.spawn([] {}));  // a ninth is refused while eight run
    {
      std::lock_guard<std::mutex> lock(mu);
      release = true;
    }
    cv.notify_all();
    group.joinAll();
    EXPECT_EQ(group.running(), 0u);
  }
}

TEST(TaskGroupTest, JoinAllWaitsForEveryTask) {
  TaskGroup group("wdl-test");
  std::atomic<int> done{0};
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(group.spawn([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      ++done;
    }));
  }
  group.joinAll();
  EXPECT_EQ(done.load(), 200);
}

}  // namespace
}  // namespace wdl
