#include "base/task_group.h"

#include <system_error>

#include "base/thread_name.h"

namespace wdl {

bool TaskGroup::spawn(std::function<void()> task) {
  std::vector<std::thread> exited;
  bool started = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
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
  std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
  for (;;) {
    task();
    task = nullptr;  // what the task holds is released before it counts as finished
    lock.lock();
    --running_;
    done_.notify_all();
    if (ending_ || idle_ >= keepIdle_) break;
    ++idle_;
    wake_.wait(lock, [this] { return !handoff_.empty() || ending_; });
    --idle_;
    if (handoff_.empty()) break;
    task = std::move(handoff_.front());
    handoff_.pop_front();
    lock.unlock();
  }
  exited_.push_back(id);  // still under the lock
  done_.notify_all();
}

size_t TaskGroup::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

void TaskGroup::joinAll() {
  std::vector<std::thread> all;
  {
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [this] { return running_ == 0; });
    ending_ = true;
    wake_.notify_all();
    done_.wait(lock, [this] { return exited_.size() == threads_.size(); });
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
