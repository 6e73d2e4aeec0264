// Every reading of the clock and every sleep goes through a Clock, so schedules can be tested in
// virtual time with FakeClock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace wdl {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  virtual void sleep(Duration d) = 0;
};

// The system clock and a real sleep. Thread-safe.
Clock& systemClock();

// Virtual time: sleep() records the duration and advances the time at once. Thread-safe.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));

  TimePoint now() override;
  void sleep(Duration d) override;
  void advance(Duration d);

  // Every sleep so far, in order.
  std::vector<Duration> sleeps() const;
  void clearSleeps();

 private:
  mutable std::mutex mu_;  // guards now_ and sleeps_
  TimePoint now_;
  std::vector<Duration> sleeps_;
};

}  // namespace wdl
