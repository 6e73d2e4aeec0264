#include "base/clock.h"

#include <condition_variable>

namespace wdl {

bool Clock::waitFor(Duration d, std::stop_token stop) {
  return waitUntil(after(d), std::move(stop));
}

Clock::TimePoint Clock::after(Duration d) {
  const TimePoint t = now();
  const auto step = std::chrono::duration_cast<TimePoint::duration>(d);
  TimePoint::rep sum;
  // On overflow the sign of the step tells which end was passed: now() plus Duration::max()
  // becomes TimePoint::max(), which SystemClock treats as no deadline.
  if (__builtin_add_overflow(t.time_since_epoch().count(), step.count(), &sum)) {
    return step.count() > 0 ? TimePoint::max() : TimePoint::min();
  }
  return TimePoint(TimePoint::duration(sum));
}

Clock::WallTime Clock::wallAt(TimePoint t) {
  TimePoint steady = now();
  return wallNow() + std::chrono::duration_cast<WallTime::duration>(t - steady);
}

namespace {

// Beyond this a deadline is as good as none; the platform's waits on huge absolute times are
// not all overflow-safe.
constexpr auto kForever = std::chrono::hours(24 * 365 * 100);

class SystemClock : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() override { return std::chrono::system_clock::now(); }

  bool waitUntil(TimePoint deadline, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    TimePoint start = now();
    if (deadline <= start) return true;
    // A private condition: only the stop request (through its callback) or the deadline wakes it.
    Mutex mu;
    std::condition_variable_any cv;
    UniqueMutexLock lock(mu);
    auto stopped = [&stop] { return stop.stop_requested(); };
    if (deadline - start > kForever) {
      if (!stop.stop_possible()) {
        for (;;) lock.waitFor(cv, kForever);  // nothing ends this wait, as asked
      }
      (void)lock.wait(cv, stop, stopped);  // returns only once stop is requested
      return false;
    }
    // The library's wait answers false, as if the time had run out, when the stop comes just as
    // it begins to sleep: whether it was stopped is the stop token's to say.
    (void)lock.waitUntil(cv, stop, deadline, stopped);  // the answer is read from the token below
    return !stop.stop_requested();
  }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

FakeClock::FakeClock(TimePoint start) : now_(start) {}

Clock::TimePoint FakeClock::now() {
  MutexLock lock(mu_);
  return now_;
}

Clock::WallTime FakeClock::wallNow() {
  MutexLock lock(mu_);
  return WallTime(std::chrono::duration_cast<WallTime::duration>(now_.time_since_epoch()));
}

bool FakeClock::waitUntil(TimePoint deadline, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  MutexLock lock(mu_);
  if (deadline <= now_) return true;  // no pause
  sleeps_.push_back(deadline - now_);
  now_ = deadline;
  return true;
}

void FakeClock::advance(Duration d) {
  MutexLock lock(mu_);
  now_ += std::chrono::duration_cast<TimePoint::duration>(d);
}

std::vector<Clock::Duration> FakeClock::sleeps() const {
  MutexLock lock(mu_);
  return sleeps_;
}

void FakeClock::clearSleeps() {
  MutexLock lock(mu_);
  sleeps_.clear();
}

}  // namespace wdl
