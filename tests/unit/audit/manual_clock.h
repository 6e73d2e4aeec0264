// Virtual time that moves only when the test says so: a wait blocks until advance() has moved
// the time past its end (or its stop token is stopped). The test sees how many threads are asleep
// and can wait until the threads it woke have gone back to sleep, so a schedule can be stepped
// through deterministically. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace wdl::audit::testing {

class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)))
      : now_(start) {}

  TimePoint now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }

  WallTime wallNow() override {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(now().time_since_epoch()));
  }

  bool waitUntil(TimePoint deadline, std::stop_token stop) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (stop.stop_requested()) return false;
    sleeps_.push_back(deadline - now_);
    if (released_) return true;
    auto it = deadlines_.insert(deadline);
    asleep_.insert(std::this_thread::get_id());
    cv_.notify_all();
    bool due = cv_.wait(lock, stop, [&] { return released_ || now_ >= deadline; });
    deadlines_.erase(it);
    asleep_.erase(std::this_thread::get_id());
    cv_.notify_all();
    return due;
  }

  void advance(Duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
    cv_.notify_all();
  }

  // Waits (in real time, at most `timeout`) until exactly n threads sleep and none of them is due.
  bool waitForSleepers(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return deadlines_.size() == n && (deadlines_.empty() || *deadlines_.begin() > now_);
    });
  }

  // Waits (in real time, at most `timeout`) until thread `id` sleeps and no sleeper is due: the
  // thread has done all it had to do up to now, whatever other threads block on besides the clock.
  bool waitForThreadAsleep(std::thread::id id,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return asleep_.count(id) != 0 && (deadlines_.empty() || *deadlines_.begin() > now_);
    });
  }

  size_t sleepers() {
    std::lock_guard<std::mutex> lock(mu_);
    return deadlines_.size();
  }

  std::vector<Duration> sleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

  // From now on every sleep returns at once (lets background threads be stopped and joined).
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  TimePoint now_;
  std::multiset<TimePoint> deadlines_;
  std::set<std::thread::id> asleep_;  // a thread sleeps in one wait at a time
  std::vector<Duration> sleeps_;
  bool released_ = false;
};

// Polls pred in real time until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace wdl::audit::testing
