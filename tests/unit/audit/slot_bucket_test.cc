#include "audit/slot_bucket.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace wdl::audit {
namespace {

using wdl::testing::eventually;

// Requests that wait on one bucket, started one after the other, and the order they got slots in.
class Waiters {
 public:
  explicit Waiters(SlotBucket& bucket) : bucket_(bucket) {}
  ~Waiters() {
    bucket_.close();
    for (std::thread& t : threads_) t.join();
  }

  // Starts a request and returns once it waits.
  void start(const std::string& name, SlotUse use) {
    const size_t before = bucket_.waiting();
    threads_.emplace_back([this, name, use] {
      if (!bucket_.take(use)) return;
      std::lock_guard<std::mutex> lock(mu_);
      served_.push_back(name);
    });
    ASSERT_TRUE(eventually([&] { return bucket_.waiting() == before + 1; })) << name;
  }
  // Adds one token and returns once a request has taken it.
  void serveOne() {
    const size_t before = served().size();
    bucket_.tryPut();
    ASSERT_TRUE(eventually([&] { return served().size() == before + 1; }));
  }
  std::vector<std::string> served() const {
    std::lock_guard<std::mutex> lock(mu_);
    return served_;
  }

 private:
  SlotBucket& bucket_;
  std::vector<std::thread> threads_;
  mutable std::mutex mu_;
  std::vector<std::string> served_;
};

// With the log's appends always waiting, a local run's entry still gets the next slot for its
// create, well within the minute its caller waits for the entry's id.
TEST(SlotBucketTest, WaitingCreatesGoFirstAndEachUseInOrderOfArrival) {
  SlotBucket bucket(6);
  Waiters waiters(bucket);
  waiters.start("log append", SlotUse::Append);
  waiters.start("run append", SlotUse::Append);
  waiters.start("first create", SlotUse::Create);
  waiters.start("second create", SlotUse::Create);
  for (int i = 0; i < 4; ++i) waiters.serveOne();
  EXPECT_EQ(waiters.served(), (std::vector<std::string>{"first create", "second create",
                                                        "log append", "run append"}));
}

TEST(SlotBucketTest, HoldsAtMostItsCapacityAndCloseEndsEveryWait) {
  SlotBucket bucket(2);
  EXPECT_TRUE(bucket.put());
  bucket.tryPut();
  bucket.tryPut();  // full: dropped
  EXPECT_TRUE(bucket.take(SlotUse::Append));
  EXPECT_TRUE(bucket.take(SlotUse::Create));

  bool taken = true;
  std::thread waiter([&] { taken = bucket.take(SlotUse::Create); });
  ASSERT_TRUE(eventually([&] { return bucket.waiting() == 1; }));
  bucket.close();
  waiter.join();
  EXPECT_FALSE(taken);
  EXPECT_FALSE(bucket.put());
  EXPECT_FALSE(bucket.take(SlotUse::Append));
}

}  // namespace
}  // namespace wdl::audit
