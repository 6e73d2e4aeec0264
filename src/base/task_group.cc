#include "base/task_group.h"

#include <system_error>

#include "base/thread_name.h"

namespace wdl {

bool TaskGroup::spawn(std::function<void()> task) {
  std::vector<std::thread> exited;
  bool started = true;
  {
    MutexLock lock(mu_);
    exited = takeExited();
    if (running_ >= limit_) {
      started = false;
    } else if (handoff_.size() < idle_) {
      ++running_;
      handoff_.push_back(std::move(task));
      wake_.notify_one();
    } else {
      uint64_t id = nextId_++;
      try {
        threads_.emplace(id, std::thread([this, id, task = std::move(task)]() mutable {
                           work(id, std::move(task));
                         }));
        ++running_;
      } catch (const std::system_error&) {
        started = false;  // no thread to be had: the caller drops the task
      }
    }
  }
  for (auto& t : exited) t.join();
  return started;
}

void TaskGroup::work(uint64_t id, std::function<void()> task) {
  setThreadName(threadName_);
  for (;;) {
    task();
    task = nullptr;  // what the task holds is released before it counts as finished
    UniqueMutexLock lock(mu_);
    --running_;
    done_.notify_all();
    if (!ending_ && idle_ < keepIdle_) {
      ++idle_;
      lock.wait(wake_, [this]() REQUIRES(mu_) { return !handoff_.empty() || ending_; });
      --idle_;
      if (!handoff_.empty()) {
        task = std::move(handoff_.front());
        handoff_.pop_front();
        continue;  // the lock is let go before the task runs
      }
    }
    exited_.push_back(id);  // still under the lock
    done_.notify_all();
    return;
  }
}

size_t TaskGroup::running() const {
  MutexLock lock(mu_);
  return running_;
}

void TaskGroup::joinAll() {
  std::vector<std::thread> all;
  {
    UniqueMutexLock lock(mu_);
    lock.wait(done_, [this]() REQUIRES(mu_) { return running_ == 0; });
    ending_ = true;
    wake_.notify_all();
    lock.wait(done_, [this]() REQUIRES(mu_) { return exited_.size() == threads_.size(); });
    all = takeExited();
    ending_ = false;  // usable again
  }
  for (auto& t : all) t.join();
}

std::vector<std::thread> TaskGroup::takeExited() {
  std::vector<std::thread> out;
  out.reserve(exited_.size());
  for (uint64_t id : exited_) {
    auto it = threads_.find(id);
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  exited_.clear();
  return out;
}

}  // namespace wdl
