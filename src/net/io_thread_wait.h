// One operation that a thread hands to an I/O thread and waits for: the I/O thread calls finish
// once with the operation's outcome, and the waiting thread takes it from wait or waitUntil.
// Shared (through a shared_ptr) by the operation's completion and the waiting thread, so either
// may be the last to let go of it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <utility>

#include "base/mutex.h"

namespace wdl::net {

template <class Outcome>
class IoThreadWait {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // `spin`: how long a wait polls before it sleeps. Operations that end within microseconds then
  // cost the waiting thread no sleep and wake-up, which on virtual machines costs more than the
  // operation itself. Zero: the wait sleeps at once.
  explicit IoThreadWait(std::chrono::microseconds spin = {}) : spin_(spin) {}

  void finish(Outcome outcome) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    outcome_ = std::move(outcome);
    finished_.store(true, std::memory_order_release);
    cv_.notify_all();
  }

  // The outcome, once the operation has finished.
  Outcome wait() EXCLUDES(mu_) {
    spinUntilFinished();
    UniqueMutexLock lock(mu_);
    lock.wait(cv_, [this]() REQUIRES(mu_) { return outcome_.has_value(); });
    return *outcome_;
  }

  // The outcome; nothing when `until` came before the operation finished (it may still finish
  // later, and a later wait then sees it).
  std::optional<Outcome> waitUntil(SteadyTime until) EXCLUDES(mu_) {
    spinUntilFinished();
    UniqueMutexLock lock(mu_);
    if (!lock.waitUntil(cv_, until, [this]() REQUIRES(mu_) { return outcome_.has_value(); }))
      return std::nullopt;
    return *outcome_;
  }

 private:
  void spinUntilFinished() const {
    if (spin_.count() == 0) return;
    auto spinUntil = std::chrono::steady_clock::now() + spin_;
    while (!finished_.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < spinUntil) {
    }
  }

  const std::chrono::microseconds spin_;
  Mutex mu_;
  std::condition_variable cv_;
  std::optional<Outcome> outcome_ GUARDED_BY(mu_);
  std::atomic<bool> finished_{false};  // set with outcome_; read without the lock while spinning
};

}  // namespace wdl::net
