// Every reading of the clock and every pause goes through a Clock, so schedules can be tested in
// virtual time (FakeClock here, the manual clocks of the tests).
//
// Two clocks, two jobs:
//   now()      steady time: every duration, deadline, back-off and pause. It never jumps when
//              the date is set (NTP, a VM resume, an operator), so a wait lasts what it says.
//   wallNow()  the date: only for times that are shown or sent (log lines, HTTP dates, the
//              expiry instants the platform sends, ids made from the time).
// Never subtract one from the other.
//
// Stoppable loops. A loop that pauses owns a std::stop_source (or receives a std::stop_token
// from its owner) and pauses with
//
//     while (clock.waitFor(interval, stop)) { ...one round... }
//
// waitFor / waitUntil return true when the time has come and false as soon as a stop is
// requested (at once if it was requested before the call), without polling: the thread sleeps
// until the deadline or the stop, whichever is first, so an idle agent wakes only when a timer
// it needs falls due. To stop: `source.request_stop()`, then join the thread. A default
// std::stop_token{} never stops; `sleep(d)` is waitFor with such a token.
//
// Tests drive the same code in virtual time: FakeClock's waits move its time on and return at
// once (or return false when the token is stopped); a manual clock blocks each wait until the
// test advances the time past its deadline or the token is stopped. Code must therefore not
// assume a wait took real time, and must re-read now() after a wait.
#pragma once

#include <chrono>
#include <stop_token>
#include <vector>

#include "base/mutex.h"

namespace wdl {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  virtual WallTime wallNow() = 0;
  // Blocks until `deadline` or until `stop` is requested. True when the deadline came, false when
  // stopped. A deadline already past returns true at once (unless stopped). Thread-safe.
  virtual bool waitUntil(TimePoint deadline, std::stop_token stop) = 0;

  // waitUntil(now() + d); saturates a `d` too long for the clock.
  bool waitFor(Duration d, std::stop_token stop);
  // A pause nothing can cut short.
  void sleep(Duration d) { (void)waitFor(d, std::stop_token{}); }  // no stop: always true

  // now() + d without overflowing the time point.
  TimePoint after(Duration d);
  // The date at which the steady time `t` falls (or fell), for showing a deadline.
  WallTime wallAt(TimePoint t);
};

// The steady and system clocks and real waits. Thread-safe.
Clock& systemClock();

// Virtual time: a wait records its duration and moves the time to its deadline at once. The wall
// time reads the same count since the epoch as the steady time, so a test can start both at a
// known date. Thread-safe.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));

  TimePoint now() override EXCLUDES(mu_);
  WallTime wallNow() override EXCLUDES(mu_);
  bool waitUntil(TimePoint deadline, std::stop_token stop) override EXCLUDES(mu_);
  void advance(Duration d) EXCLUDES(mu_);

  // Every wait so far that paused, in order, as deadline - now.
  std::vector<Duration> sleeps() const EXCLUDES(mu_);
  void clearSleeps() EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  TimePoint now_ GUARDED_BY(mu_);
  std::vector<Duration> sleeps_ GUARDED_BY(mu_);
};

}  // namespace wdl
