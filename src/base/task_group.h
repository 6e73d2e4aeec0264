// A group of background threads that runs each task at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace wdl {

// Runs each task at once in a thread of its own, never queued behind another. Threads are kept
// for reuse while a few are idle, as starting one costs more than a small task; the rest end
// when their task does. Every thread is named `threadName` (at most 15 characters). Tasks that
// pause use Clock::waitFor with a stop token their owner stops before joinAll(). Thread-safe.
class TaskGroup {
 public:
  explicit TaskGroup(std::string threadName, size_t limit = std::numeric_limits<size_t>::max(),
                     size_t keepIdle = 8)
      : threadName_(std::move(threadName)), limit_(limit), keepIdle_(keepIdle) {}
  ~TaskGroup() { joinAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task`. False, and the task not run, when `limit` tasks are running already or the
  // system gives no thread.
  [[nodiscard]] bool spawn(std::function<void()> task) EXCLUDES(mu_);
  size_t running() const EXCLUDES(mu_);
  // Waits for every task to end (they must end on their own), then ends and joins every thread.
  void joinAll() EXCLUDES(mu_);

 private:
  void work(uint64_t id, std::function<void()> task) EXCLUDES(mu_);
  std::vector<std::thread> takeExited() REQUIRES(mu_);

  const std::string threadName_;
  const size_t limit_;
  const size_t keepIdle_;
  mutable Mutex mu_;
  std::condition_variable wake_;  // idle threads wait here for a task or the end
  std::condition_variable done_;  // joinAll waits here
  std::deque<std::function<void()>> handoff_ GUARDED_BY(mu_);  // tasks given to idle threads,
                                                               // not yet taken
  size_t idle_ GUARDED_BY(mu_) = 0;
  size_t running_ GUARDED_BY(mu_) = 0;  // tasks started and not yet finished
  bool ending_ GUARDED_BY(mu_) = false;
  std::map<uint64_t, std::thread> threads_ GUARDED_BY(mu_);  // every thread not yet joined
  std::vector<uint64_t> exited_ GUARDED_BY(mu_);             // threads whose loop has ended
  uint64_t nextId_ GUARDED_BY(mu_) = 0;
};

}  // namespace wdl
