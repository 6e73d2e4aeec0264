#include "base/clock.h"

#include <thread>

namespace wdl {

namespace {
class SystemClock : public Clock {
 public:
  TimePoint now() override { return std::chrono::system_clock::now(); }
  void sleep(Duration d) override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }
};
}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

FakeClock::FakeClock(TimePoint start) : now_(start) {}

Clock::TimePoint FakeClock::now() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void FakeClock::sleep(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  sleeps_.push_back(d);
  if (d > Duration::zero()) now_ += std::chrono::duration_cast<TimePoint::duration>(d);
}

void FakeClock::advance(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += std::chrono::duration_cast<TimePoint::duration>(d);
}

std::vector<Clock::Duration> FakeClock::sleeps() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sleeps_;
}

void FakeClock::clearSleeps() {
  std::lock_guard<std::mutex> lock(mu_);
  sleeps_.clear();
}

}  // namespace wdl
