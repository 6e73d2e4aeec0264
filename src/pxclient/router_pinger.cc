#include "pxclient/router_pinger.h"

#include <atomic>
#include <optional>
#include <string>

#include "base/printf_format.h"

namespace wdl::pxclient {

namespace {

constexpr std::chrono::seconds kCloseDelay{5};

// Owned by its pending timer task and completions on the connection, which run on the
// connection's thread one at a time: everything but timeoutAt_ is touched there only.
class Pinger : public std::enable_shared_from_this<Pinger> {
 public:
  Pinger(net::WSConnection& conn, Clock::Duration timeout, const PingerDeps& deps)
      : conn_(conn),
        clock_(deps.clock),
        log_(deps.log),
        tasks_(deps.tasks),
        stop_(deps.stop),
        timeout_(timeout),
        interval_(std::chrono::duration_cast<Clock::Duration>(timeout / 3)),
        timeoutAt_(clock_.after(timeout)) {}

  void start() {
    // The connection keeps the handler; a weak reference keeps them from holding each other.
    conn_.SetPongHandler([weak = weak_from_this()](std::string_view) {
      if (auto self = weak.lock()) self->timeoutAt_.store(self->clock_.after(self->timeout_));
    });
    nextPing_ = clock_.now();
    conn_.RunAt(nextPing_, [self = shared_from_this()] { self->tick(); });
  }

 private:
  void tick() {
    if (stop_.stop_requested()) return;
    Clock::TimePoint now = clock_.now();
    if (pinging_ && now >= nextPing_) ping(now);
    if (!timedOut_ && now >= timeoutAt_.load()) timeOut(now);
    if (closeAt_ && now >= *closeAt_) {
      closeAt_.reset();
      (void)conn_.Close();  // the connection is dead either way: nothing to do on a failed close
    }
    // One timer at a time, for whichever is due first. A pong only moves the time-out later, so
    // it needs no new timer: a tick that finds the time-out moved plans again.
    std::optional<Clock::TimePoint> next = closeAt_;
    auto consider = [&next](Clock::TimePoint t) {
      if (!next || t < *next) next = t;
    };
    if (pinging_) consider(nextPing_);
    if (!timedOut_) consider(timeoutAt_.load());
    if (next) conn_.RunAt(*next, [self = shared_from_this()] { self->tick(); });
  }

  void ping(Clock::TimePoint now) {
    // Each ping has until the next is due to go out.
    if (pingInFlight_) return fail(Error::New(net::kIoTimeoutText));
    nextPing_ = now + interval_;
    pingInFlight_ = true;
    conn_.StartControl(net::kWSPingMessage, "", [self = shared_from_this()](Error err) {
      self->pingInFlight_ = false;
      if (err) self->fail(err);
    });
  }

  void fail(const Error& err) {
    if (!pinging_ || stop_.stop_requested()) return;
    pinging_ = false;
    (void)conn_.Close();  // before the log line; the connection is dead either way
    logLater(printf_format::sprintf("WS: error sending ping: %s", err));
  }

  void timeOut(Clock::TimePoint now) {
    timedOut_ = true;
    logLater("WS: ping timed out! Sending close message.");
    conn_.StartControl(net::kWSCloseMessage, "", [](const Error&) {});  // the close follows anyway
    closeAt_ = now + kCloseDelay;
  }

  void logLater(std::string line) {
    auto print = [&log = log_, line = std::move(line)] { log.print(line); };
    (void)tasks_.spawn(std::move(print));  // false once stopped: the line is dropped
  }

  net::WSConnection& conn_;  // runs every call of this object, so it outlives them
  Clock& clock_;
  Logger& log_;
  TaskGroup& tasks_;
  const std::stop_token stop_;
  const Clock::Duration timeout_;
  const Clock::Duration interval_;
  std::atomic<Clock::TimePoint> timeoutAt_;  // moved on by every pong

  Clock::TimePoint nextPing_{};
  bool pinging_ = true;  // until a ping fails
  bool pingInFlight_ = false;
  bool timedOut_ = false;
  std::optional<Clock::TimePoint> closeAt_;  // after the time-out, until the close
};

}  // namespace

void startPinger(net::WSConnection& conn, Clock::Duration timeout, const PingerDeps& deps) {
  std::make_shared<Pinger>(conn, timeout, deps)->start();
}

}  // namespace wdl::pxclient
