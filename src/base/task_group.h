// A group of background threads that runs each task at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  bool spawn(std::function<void()> task);
  size_t running() const;
  // Waits for every task to end (they must end on their own), then ends and joins every thread.
  void joinAll();

 private:
  void work(uint64_t id, std::function<void()> task);
  std::vector<std::thread> takeExited();  // REQUIRES: mu_ held

  const std::string threadName_;
  const size_t limit_;
  const size_t keepIdle_;
  mutable std::mutex mu_;                      // guards the members below
  std::condition_variable wake_;               // idle threads wait here for a task or the end
  std::condition_variable done_;               // joinAll waits here
  std::deque<std::function<void()>> handoff_;  // tasks given to idle threads, not yet taken
  size_t idle_ = 0;
  size_t running_ = 0;  // tasks started and not yet finished
  bool ending_ = false;
  std::map<uint64_t, std::thread> threads_;  // every thread not yet joined
  std::vector<uint64_t> exited_;             // threads whose loop has ended
  uint64_t nextId_ = 0;
};

}  // namespace wdl
