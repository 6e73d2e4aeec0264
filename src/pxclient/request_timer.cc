#include "pxclient/request_timer.h"

#include <algorithm>

#include "base/gofmt.h"

namespace wdl::pxclient {

requestTimer::requestTimer(Clock& clock, Logger& log, std::function<bool()> stopped)
    : clock_(clock), log_(log), stopped_(std::move(stopped)) {}

void requestTimer::notBefore() {
  for (;;) {
    if (stopped_ && stopped_()) return;
    Clock::Duration left = next_ - clock_.now();
    if (left <= Clock::Duration::zero()) return;
    clock_.sleep(std::min<Clock::Duration>(left, kSleepSlice));
  }
}

void requestTimer::cancelBackoff(Clock::TimePoint start) {
  backoff_ = kFirstStep;
  next_ = start + kFirstStep;
}

void requestTimer::addBackoff(Clock::TimePoint start, bool timedOut) {
  if (!timedOut) {
    backoff_ = backoff_ < kFirstStep ? Clock::Duration(kFirstStep) : backoff_ * 2;
    backoff_ = std::min<Clock::Duration>(backoff_, kMaxStep);
  }
  next_ = start + std::chrono::duration_cast<Clock::TimePoint::duration>(backoff_);
  log_.printf("Next retry : %s", gofmt::timeString(next_));
}

}  // namespace wdl::pxclient
