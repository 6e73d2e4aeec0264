// Virtual time for code with several threads, moved by the test. A sleep blocks until the time
// has reached its end (or its stop token is stopped); advance() moves the time. The test sees how
// many threads are asleep and can wait until the threads it woke have gone back to sleep, so a
// schedule can be stepped through deterministically. Thread-safe.
//
// Two ways out of blocking: the sleeps of the driver thread (see makeDriver) move the time
// themselves, as FakeClock's do; after release() every sleep moves the time and returns at once,
// so threads can run out at the end of a test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace wdl::testing {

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

  bool waitUntil(TimePoint wake, std::stop_token stop) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (stop.stop_requested()) return false;
    sleeps_.push_back(wake - now_);
    if (released_ || std::this_thread::get_id() == driver_) {
      if (wake > now_) now_ = wake;
      cv_.notify_all();
      return true;
    }
    auto it = wakes_.insert(wake);
    asleep_.insert(std::this_thread::get_id());
    cv_.notify_all();
    bool due = cv_.wait(lock, stop, [&] { return released_ || now_ >= wake; });
    wakes_.erase(it);
    asleep_.erase(std::this_thread::get_id());
    if (released_ && wake > now_) now_ = wake;
    cv_.notify_all();
    return due;
  }

  void advance(Duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
    cv_.notify_all();
  }

  // The calling thread's sleeps move the time.
  void makeDriver() {
    std::lock_guard<std::mutex> lock(mu_);
    driver_ = std::this_thread::get_id();
  }

  // From now on every sleep moves the time and returns at once (lets background threads be
  // stopped and joined).
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  // Moves the time on in steps of `step` until `cond` holds (false after 30 s of real time).
  // Threads that read the time just before a step and sleep just after it wake one step late,
  // so results are exact to one step.
  bool advanceUntil(const std::function<bool()>& cond,
                    Duration step = std::chrono::milliseconds(250)) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      advance(step);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Waits (in real time, at most `limit`) until exactly n threads sleep and none of them is due.
  bool waitForSleepers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return wakes_.size() == n && (wakes_.empty() || *wakes_.begin() > now_);
    });
  }

  // Waits (in real time, at most 30 s) until at least n threads sleep towards a time still
  // ahead, so everything due until now has run.
  bool waitBlocked(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      return static_cast<size_t>(std::distance(wakes_.upper_bound(now_), wakes_.end())) >= n;
    });
  }

  // Waits (in real time, at most `limit`) until thread `id` sleeps and no sleeper is due: the
  // thread has done all it had to do up to now, whatever other threads block on besides the clock.
  bool waitForThreadAsleep(std::thread::id id,
                           std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return asleep_.count(id) != 0 && (wakes_.empty() || *wakes_.begin() > now_);
    });
  }

  // How many threads sleep now.
  size_t sleepers() {
    std::lock_guard<std::mutex> lock(mu_);
    return wakes_.size();
  }

  // Every sleep asked for so far, as the time it was to last.
  std::vector<Duration> sleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  TimePoint now_;
  std::thread::id driver_;
  bool released_ = false;
  std::multiset<TimePoint> wakes_;    // the wake times of the threads blocked in sleep
  std::set<std::thread::id> asleep_;  // the threads blocked in sleep, one wait each
  std::vector<Duration> sleeps_;
};

}  // namespace wdl::testing
