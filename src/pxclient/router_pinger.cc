#include "pxclient/router_pinger.h"

#include <mutex>

namespace wdl::pxclient {

namespace {

// A one-shot deadline that every pong pushes back.
class PingDeadline {
 public:
  explicit PingDeadline(Clock::TimePoint at) : at_(at) {}
  void rearm(Clock::TimePoint at) {
    std::lock_guard<std::mutex> lock(mu_);
    at_ = at;
  }
  Clock::TimePoint at() const {
    std::lock_guard<std::mutex> lock(mu_);
    return at_;
  }

 private:
  mutable std::mutex mu_;  // guards at_
  Clock::TimePoint at_;
};

constexpr std::chrono::seconds kCloseWriteWait{1};
constexpr std::chrono::seconds kCloseDelay{5};

}  // namespace

void startPinger(std::shared_ptr<net::WSConnection> conn, Clock::Duration timeout,
                 const PingerDeps& deps) {
  Clock& clock = deps.clock;
  Logger& log = deps.log;
  auto timeoutAt = [&clock, timeout] { return clock.after(timeout); };
  auto deadline = std::make_shared<PingDeadline>(timeoutAt());
  // The connection keeps the handler; a weak reference keeps them from holding each other.
  conn->SetPongHandler([weak = std::weak_ptr<PingDeadline>(deadline), timeoutAt](std::string_view) {
    if (auto d = weak.lock()) d->rearm(timeoutAt());
  });

  // Wakes when the deadline it read falls due; a pong meanwhile has moved it, so it waits again.
  TaskGroup& tasks = deps.tasks;
  bool started = tasks.spawn([conn, deadline, &clock, &log, &tasks, stop = deps.stop] {
    for (;;) {
      Clock::TimePoint at = deadline->at();
      if (clock.now() >= at) break;
      if (!clock.waitUntil(at, stop)) return;
    }
    // The line is written by a task of its own: the log may be stuck behind the very write this
    // close is to break (the log entry's upload waits for the lock a stuck data write holds).
    (void)tasks.spawn([&log] { log.print("WS: ping timed out! Sending close message."); });
    (void)conn->WriteControl(net::kWSCloseMessage, "", clock.after(kCloseWriteWait));
    (void)clock.waitFor(kCloseDelay, stop);
    (void)conn->Close();  // the connection is dead either way: nothing to do on a failed close
  });

  auto interval = std::chrono::duration_cast<Clock::TimePoint::duration>(timeout / 3);
  started = deps.tasks.spawn([conn, interval, &clock, &log, stop = deps.stop] {
    Error err;
    for (;;) {
      Clock::TimePoint t = clock.now();
      err = conn->WriteControl(net::kWSPingMessage, "", t + interval);
      if (err) break;
      if (!clock.waitUntil(t + interval, stop)) break;
    }
    (void)conn->Close();  // before the log line, which may block; dead either way
    if (err) log.printf("WS: error sending ping: %s", err);
  }) && started;
  if (!started) log.print("WS: cannot start the ping tasks: no thread available");
}

}  // namespace wdl::pxclient
