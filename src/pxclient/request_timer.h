// Back-off state of one retry loop: the token renewal's or the router connection's. Each loop owns
// one timer; it is not shared between threads.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "base/backoff.h"
#include "base/clock.h"
#include "base/log.h"

namespace wdl::pxclient {

// A random spread of the waits. Many agents that lose the same server at the same moment would
// otherwise all come back in the same second, and retry in step while it stays down.
// The same goes for the renewals of tokens obtained at the same moment.
struct TimerSpread {
  std::function<double()> uniform;  // a draw from [0, 1); empty: the fixed schedule
  Clock::Duration afterLoss{0};     // the first wait after a lost connection: up to this much more
  double stepLow = 1;               // each back-off wait is drawn from [stepLow, stepHigh] x step
  double stepHigh = 1;
  double renewLow = 0.5;   // a renewal is due after a share drawn from [renewLow, renewHigh] of
  double renewHigh = 0.5;  // the token's remaining life
};

// Draws from [0, 1) on a generator of its own, seeded from the system's random source.
std::function<double()> systemUniform();

class requestTimer {
 public:
  static constexpr Backoff kStep{std::chrono::seconds(2), 2, std::chrono::seconds(300)};

  // `clock` gives the time and does the waiting; a stop requested on `stop` ends a wait at once.
  requestTimer(Clock& clock, Logger& log, std::stop_token stop = {}, TimerSpread spread = {});

  // Waits until the earliest time of the next attempt, if that lies in the future. False when
  // stopped.
  bool notBefore();
  // After a success: the step drops back to 2 s and the next attempt may start 2 s after this one;
  // with a spread, a random part of afterLoss later than that or than now, whichever is later
  // (a success of the router connection is a connection that has been lost since).
  void cancelBackoff(Clock::TimePoint start);
  // After a failure: the step grows (2 s, then doubling, at most 300 s), except after a network
  // time-out, which leaves it as it is; the next attempt is one step after this one's start (with
  // a spread, the step times a factor drawn from [stepLow, stepHigh]). `lost`: the attempt had
  // opened a connection that is lost now; with a spread, a random part of afterLoss is added to
  // that time or to now, whichever is later.
  void addBackoff(Clock::TimePoint start, bool timedOut, bool lost = false);

  // How long after now a token with `remaining` life left is renewed: half of it, or with a
  // spread a share drawn from [renewLow, renewHigh].
  Clock::Duration renewalAfter(Clock::Duration remaining) const;

  Clock::Duration backoff() const { return backoff_; }
  Clock::TimePoint next() const { return next_; }
  // Moves the next attempt later (a token renewal due after the back-off).
  void notBeforeTime(Clock::TimePoint t) { next_ = t; }

 private:
  Clock& clock_;
  Logger& log_;
  const std::stop_token stop_;
  const TimerSpread spread_;
  Clock::Duration backoff_{0};
  Clock::TimePoint next_{};

  void spreadAfterLoss();
};

}  // namespace wdl::pxclient
