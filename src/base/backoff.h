// Doubling back-offs: a Backoff value names a retry loop's schedule (first wait, factor, cap), and
// withBackOff retries with the common one: 1 s, 2 s, 4 s ... capped at 60 s, also after the last
// failure.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

#include "base/clock.h"
#include "base/error.h"

namespace wdl {

// The waits first, first x factor, first x factor^2 ... never more than cap.
struct Backoff {
  Clock::Duration first;
  int factor;
  Clock::Duration cap;

  // The wait after `previous`: first when previous is shorter (zero: no wait yet), else previous
  // times the factor, at most cap.
  constexpr Clock::Duration after(Clock::Duration previous) const {
    return previous < first ? first : std::min(previous * factor, cap);
  }
};

inline constexpr Backoff kRetryBackoff{std::chrono::seconds(1), 2, std::chrono::seconds(60)};

// Runs op up to `attempts` times, sleeping kRetryBackoff's waits after each failure; returns no
// error at the first success, else the last error.
Error withBackOff(Clock& clock, int attempts, const std::function<Error()>& op);

}  // namespace wdl
