/*
 * Plans when a retry loop may try again. Outcomes set next_ from the attempt's start, so time
 * spent in the attempt counts towards the pause.
 */
#include "pxclient/request_timer.h"

#include "base/gofmt.h"

namespace wdl::pxclient {

requestTimer::requestTimer(Clock& clock, Logger& log, std::stop_token stop)
    : clock_(clock), log_(log), stop_(std::move(stop)) {}

bool requestTimer::notBefore() { return clock_.waitUntil(next_, stop_); }

void requestTimer::cancelBackoff(Clock::TimePoint start) {
  backoff_ = kFirstStep;
  next_ = start + kFirstStep;
}

void requestTimer::addBackoff(Clock::TimePoint start, bool timedOut) {
  if (!timedOut) {
    // From zero the steps are 2, 4, 8 ... 256, 300 s; after a success the first is 4 s.
    backoff_ = backoff_ < kFirstStep ? Clock::Duration(kFirstStep) : backoff_ * 2;
    backoff_ = std::min<Clock::Duration>(backoff_, kMaxStep);
  }
  next_ = start + std::chrono::duration_cast<Clock::TimePoint::duration>(backoff_);
  log_.printf("Next retry : %s", gofmt::timeString(clock_.wallAt(next_)));
}

}  // namespace wdl::pxclient
