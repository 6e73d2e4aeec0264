#include "exec/thread_queues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/log_capture.h"

namespace wdl::exec {
namespace {

using namespace std::chrono_literals;

using wdl::testing::kTestPatience;

// What the fake items did, in order, with a way to wait for an event.
class Events {
 public:
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  bool waitFor(const std::string& e) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kTestPatience, [&] { return hasLocked(e); });
  }
  bool has(const std::string& e) {
    std::lock_guard<std::mutex> lock(mu_);
    return hasLocked(e);
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  // The caller must hold mu_. The mutex is not recursive, so locking here would deadlock has() and
  // waitFor().
  bool hasLocked(const std::string& e) const {
    return std::find(events_.begin(), events_.end(), e) != events_.end();
  }
  std::mutex mu_;  // guards events_
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Blocks runs until opened.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, kTestPatience, [&] { return open_; });
  }

 private:
  std::mutex mu_;  // guards open_
  std::condition_variable cv_;
  bool open_ = false;
};

// Holds a reference to the events and a bare pointer to the gate, so both must outlive the run. A
// test with a local gate therefore waits for the answer before it returns.
class FakeItem : public QueueItem {
 public:
  FakeItem(std::string name, std::string thread, Events& events, Gate* gate = nullptr,
           Error result = Error())
      : name_(std::move(name)),
        thread_(std::move(thread)),
        events_(events),
        gate_(gate),
        result_(std::move(result)) {}
  Error Run(bool boot) override {
    // Recorded before the gate, so once a test sees "start A" it knows that A has left the queue
    // and is occupying its thread.
    events_.add("start " + name_ + (boot ? " boot" : ""));
    if (gate_ != nullptr) gate_->wait();
    events_.add("end " + name_);
    return result_;
  }
  std::string Thread() const override { return thread_; }

 private:
  std::string name_, thread_;
  Events& events_;
  Gate* gate_;
  Error result_;
};

std::optional<Error> result(const std::shared_ptr<ResultQueue>& q) {
  return q->receiveFor(kTestPatience);
}

bool waitUntilIdle(const ThreadQueues& queues) {
  return wdl::testing::eventually([&] { return queues.queueCount() == 0; }, kTestPatience);
}

class ThreadQueuesTest : public ::testing::Test {
 protected:
  std::shared_ptr<ResultQueue> enqueue(const std::string& name, const std::string& thread,
                                       Gate* gate = nullptr, bool boot = false) {
    return queues_.EnqueueBundle(std::make_shared<FakeItem>(name, thread, events_, gate), boot);
  }

  testing::LogCapture log_;
  std::atomic<bool> sigterm_{false};
  Events events_;
  std::vector<std::pair<std::string, bool>> bundlesRun_;  // written by the runner, read after join
  // Declared last so that it is built after the members it refers to and destroyed before them.
  // The runner always returns the script error, which lets a test recognise a result that came
  // through it.
  ThreadQueues queues_{sigterm_, [this](const ExecutableBundle& b, bool boot) {
                         bundlesRun_.emplace_back(b.RunlistPolicy->Name, boot);
                         return execBundleScriptError;
                       }};
};

TEST_F(ThreadQueuesTest, SameThreadRunsInOrderWhileOtherThreadsRunAlongside) {
  Gate gateA;
  auto a = enqueue("A", "t1", &gateA);
  auto b = enqueue("B", "t1");
  ASSERT_TRUE(events_.waitFor("start A"));
  auto c = enqueue("C", "t2");
  ASSERT_TRUE(result(c).has_value());  // another thread finishes while A is still running
  // A still holds t1 at its gate, so B has to be waiting even though C, enqueued later, is done.
  EXPECT_FALSE(events_.has("start B"));
  EXPECT_TRUE(log_.contains("Executable bundle for thread t1 is at head of queue\n"));
  EXPECT_TRUE(log_.contains("Executable bundle enqueued for thread t1\n"));
  EXPECT_TRUE(log_.contains("Executable bundle for thread t2 is at head of queue\n"));

  gateA.open();
  ASSERT_TRUE(result(a).has_value());
  ASSERT_TRUE(result(b).has_value());
  auto ev = events_.all();
  // Gives an event's position in the copied list. Both runs have been answered by now, so the
  // events compared are present.
  auto at = [&](const std::string& e) { return std::find(ev.begin(), ev.end(), e) - ev.begin(); };
  EXPECT_LT(at("end A"), at("start B"));
}

TEST_F(ThreadQueuesTest, RefusesTheHundredAndFirstWaitingBundle) {
  Gate gate;
  std::vector<std::shared_ptr<ResultQueue>> results{enqueue("running", "busy", &gate)};
  ASSERT_TRUE(events_.waitFor("start running"));  // taken off the queue, so not counted
  // These hundred fill the queue exactly. Had "running" not been taken off first, the last of them
  // would already be refused.
  for (int i = 0; i < 100; ++i) results.push_back(enqueue("w" + std::to_string(i), "busy"));
  auto refused = enqueue("extra", "busy");

  // Does not wait, so the refusal must already be in the result queue when EnqueueBundle returns.
  auto err = refused->tryReceive();
  ASSERT_TRUE(err.has_value());  // answered at once, without running
  EXPECT_EQ(err->message(), "Queue for thread busy full, dropping executable bundle");
  EXPECT_TRUE(log_.contains("Queue for thread busy full, dropping executable bundle\n"));

  gate.open();
  for (auto& r : results) {
    auto got = result(r);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(*got);
  }
  EXPECT_TRUE(events_.has("end w99"));
  EXPECT_FALSE(events_.has("start extra"));
}

TEST_F(ThreadQueuesTest, DrainedThreadStartsAFreshWorker) {
  ASSERT_TRUE(result(enqueue("first", "t")).has_value());
  // Without this wait the second item might join the old queue, and the "at head of queue" line
  // would appear once instead of twice.
  ASSERT_TRUE(waitUntilIdle(queues_));
  ASSERT_TRUE(result(enqueue("second", "t", nullptr, true)).has_value());
  EXPECT_EQ(log_.count("Executable bundle for thread t is at head of queue\n"), 2u);
  EXPECT_TRUE(events_.has("start second boot"));
  ASSERT_TRUE(waitUntilIdle(queues_));
  EXPECT_EQ(queues_.queueCount(), 0u);
}

// The flag is set before anything is enqueued. Skipped bundles are still answered, and without an
// error, so callers are not left waiting. An unnamed thread gets no exception.
TEST_F(ThreadQueuesTest, WhileStoppingOnlyDecommissionRuns) {
  sigterm_ = true;
  auto other = enqueue("other", "main");
  auto empty = enqueue("unnamed", "");
  auto decommission = enqueue("decom", "decommission");
  for (auto* q : {&other, &empty, &decommission}) {
    auto got = result(*q);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(*got);
  }
  // Once the workers have ended no event can be added, so the exact list below also proves that
  // nothing else ran.
  queues_.join();
  EXPECT_EQ(events_.all(), (std::vector<std::string>{"start decom", "end decom"}));
  EXPECT_TRUE(
      log_.contains("Wendrel is shutting down. Skipping execution of any additional scripts for "
                    "thread 'main'\n"));
  EXPECT_TRUE(log_.contains(
      "Wendrel is shutting down. Skipping execution of any additional scripts for thread ''\n"));
}

TEST_F(ThreadQueuesTest, StopFlagIsReadBeforeEachQueuedBundle) {
  Gate gate;
  auto running = enqueue("running", "main", &gate);
  auto waiting = enqueue("waiting", "main");
  ASSERT_TRUE(events_.waitFor("start running"));
  // Must come before the gate opens, or the worker could pick up "waiting" while the flag is still
  // false. The item already running is allowed to finish.
  sigterm_ = true;
  gate.open();
  ASSERT_TRUE(result(running).has_value());
  auto got = result(waiting);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  queues_.join();
  EXPECT_FALSE(events_.has("start waiting"));
}

TEST_F(ThreadQueuesTest, RunResultsComeBackUnchanged) {
  Error failure = Error::New("download failed");
  auto q =
      queues_.EnqueueBundle(std::make_shared<FakeItem>("x", "t", events_, nullptr, failure), false);
  auto got = result(q);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Is(failure));
}

TEST_F(ThreadQueuesTest, AThrowingBundleFailsItsCallerAndTheQueueGoesOn) {
  struct Throwing : QueueItem {
    // An exception that left a worker thread's function would end the whole process. The queue has
    // to catch it and answer with an error carrying the exception's text.
    Error Run(bool) override { throw std::runtime_error("bad_alloc in a script"); }
    std::string Thread() const override { return "t"; }
  };
  auto thrown = queues_.EnqueueBundle(std::make_shared<Throwing>(), false);
  auto next = enqueue("after", "t");
  auto got = result(thrown);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->message(), "Executable bundle for thread t failed: bad_alloc in a script");
  EXPECT_TRUE(log_.contains("Executable bundle for thread t failed: bad_alloc in a script"));
  // "after" shares thread "t" with the throwing item, so its success shows that the queue kept
  // working.
  got = result(next);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->ok());
}

// Takes the overload for a plain bundle: the policy's Thread selects the queue, and its Name
// reaches the runner along with the boot flag.
TEST_F(ThreadQueuesTest, BundlesRunThroughTheRunnerOnTheirPolicysThread) {
  ExecutableBundle bundle;
  bundle.RunlistPolicy = RunlistPolicy{.Name = "deploy", .Thread = "app"};
  auto got = result(queues_.EnqueueBundle(bundle, true));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Is(execBundleScriptError));
  EXPECT_EQ(execBundleScriptError.message(), "Script returned non-zero exit status");
  EXPECT_TRUE(log_.contains("Executable bundle for thread app is at head of queue\n"));
  queues_.join();
  EXPECT_EQ(bundlesRun_, (std::vector<std::pair<std::string, bool>>{{"deploy", true}}));
}

TEST_F(ThreadQueuesTest, BundleWithoutPolicyIsRefused) {
  // The refusal is available at once and no queue is created, so bundlesRun_ can be read here
  // without a join.
  auto got = queues_.EnqueueBundle(ExecutableBundle{}, false)->tryReceive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->message(),
            "Executable bundle has no runlist policy, so it has no thread to run on");
  EXPECT_EQ(queues_.queueCount(), 0u);
  EXPECT_TRUE(bundlesRun_.empty());
}

// Runs that note when two of the same thread overlap.
class OverlapItem : public QueueItem {
 public:
  OverlapItem(std::atomic<int>& active, std::atomic<int>& overlaps)
      : active_(active), overlaps_(overlaps) {}
  Error Run(bool) override {
    // fetch_add returns the count before this run: 0 when it is alone, 1 if another is still
    // inside, which is recorded as an overlap. The yield gives such a second run a better chance
    // to show up.
    if (active_.fetch_add(1) != 0) overlaps_.fetch_add(1);
    std::this_thread::yield();
    active_.fetch_sub(1);
    return Error();
  }
  std::string Thread() const override { return "busy"; }

 private:
  std::atomic<int>& active_;
  std::atomic<int>& overlaps_;
};

TEST_F(ThreadQueuesTest, ConcurrentEnqueuesWhileQueuesDrainLoseNothing) {
  // Workers keep ending and restarting while producers enqueue: every request gets exactly one
  // answer and runs of one thread never overlap.
  std::atomic<int> active{0}, overlaps{0};
  // One vector per producer, so the threads can append without a lock. They are read only after
  // the producers are joined.
  std::vector<std::shared_ptr<ResultQueue>> results[8];
  std::vector<std::thread> producers;
  for (auto& mine : results) {
    producers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        mine.push_back(
            queues_.EnqueueBundle(std::make_shared<OverlapItem>(active, overlaps), false));
        // Pauses run from 0 to 49 microseconds, so enqueues meet queues that are busy, draining or
        // already gone.
        std::this_thread::sleep_for(std::chrono::microseconds(i % 50));
      }
    });
  }
  for (auto& p : producers) p.join();
  size_t answered = 0;
  for (auto& mine : results) {
    for (auto& r : mine) answered += result(r).has_value() ? 1 : 0;
  }
  // Counts answers, not successes: the queue limit applies here too, and a refused request still
  // has to receive its one answer.
  EXPECT_EQ(answered, 8u * 200u);
  EXPECT_EQ(overlaps.load(), 0);
  queues_.join();
  EXPECT_EQ(queues_.queueCount(), 0u);
}

TEST_F(ThreadQueuesTest, JoinWaitsForQueuedWork) {
  // Spreads the items over t0, t1 and t2 and drops their result queues, which leaves join as the
  // only wait. The events are then checked with has(), which does not wait.
  for (int i = 0; i < 20; ++i) (void)enqueue("j" + std::to_string(i), "t" + std::to_string(i % 3));
  queues_.join();
  EXPECT_EQ(queues_.queueCount(), 0u);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(events_.has("end j" + std::to_string(i)));
}

}  // namespace
}  // namespace wdl::exec
