#include "pxclient/request_timer.h"

#include <algorithm>
#include <memory>
#include <random>

#include "base/printf_format.h"

namespace wdl::pxclient {

namespace {

// A draw of the spread's source, kept inside [0, 1) whatever the source gives.
double draw(const TimerSpread& spread) {
  double u = spread.uniform();
  return u >= 0 && u < 1 ? u : 0;
}

}  // namespace

std::function<double()> systemUniform() {
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine] { return std::uniform_real_distribution<double>(0, 1)(*engine); };
}

requestTimer::requestTimer(Clock& clock, Logger& log, std::stop_token stop, TimerSpread spread)
    : clock_(clock), log_(log), stop_(std::move(stop)), spread_(std::move(spread)) {}

bool requestTimer::notBefore() { return clock_.waitUntil(next_, stop_); }

void requestTimer::cancelBackoff(Clock::TimePoint start) {
  backoff_ = kStep.first;
  next_ = start + kStep.first;
  spreadAfterLoss();
}

void requestTimer::spreadAfterLoss() {
  if (!spread_.uniform || spread_.afterLoss <= Clock::Duration::zero()) return;
  next_ = std::max(next_, clock_.now()) +
          std::chrono::duration_cast<Clock::Duration>(spread_.afterLoss * draw(spread_));
}

Clock::Duration requestTimer::renewalAfter(Clock::Duration remaining) const {
  if (!spread_.uniform || spread_.renewHigh <= spread_.renewLow) return remaining / 2;
  const double share = spread_.renewLow + (spread_.renewHigh - spread_.renewLow) * draw(spread_);
  return std::chrono::duration_cast<Clock::Duration>(remaining * share);
}

void requestTimer::addBackoff(Clock::TimePoint start, bool timedOut, bool lost) {
  if (!timedOut) backoff_ = kStep.after(backoff_);
  Clock::Duration wait = backoff_;
  if (spread_.uniform && spread_.stepHigh > spread_.stepLow) {
    const double factor = spread_.stepLow + (spread_.stepHigh - spread_.stepLow) * draw(spread_);
    wait = std::chrono::duration_cast<Clock::Duration>(backoff_ * factor);
  }
  next_ = start + std::chrono::duration_cast<Clock::TimePoint::duration>(wait);
  if (lost) spreadAfterLoss();
  log_.printf("Next retry : %s", printf_format::timeString(clock_.wallAt(next_)));
}

}  // namespace wdl::pxclient
