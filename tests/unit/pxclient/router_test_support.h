// Fakes for the router channel tests: a virtual clock whose sleeps block until the test moves
// time on, and a scripted WebSocket connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/io.h"
#include "net/ws_connection.h"

namespace wdl::testing {

using namespace std::chrono_literals;

// Virtual time for code with several threads. A sleep blocks until the time has reached its
// end, which happens when the test calls advance() or when the driver thread (see makeDriver)
// sleeps: the driver's sleeps move the time themselves, as FakeClock's do. After release() every
// sleep moves the time and returns at once, so threads can run out at the end of a test.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)))
      : now_(start) {}

  TimePoint now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }

  WallTime wallNow() override {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(now().time_since_epoch()));
  }

  bool waitUntil(TimePoint wake, std::stop_token stop) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (stop.stop_requested()) return false;
    if (released_ || std::this_thread::get_id() == driver_) {
      if (wake > now_) now_ = wake;
      cv_.notify_all();
      return true;
    }
    auto it = wakes_.insert(wake);
    cv_.notify_all();
    bool due = cv_.wait(lock, stop, [&] { return released_ || now_ >= wake; });
    wakes_.erase(it);
    if (released_ && wake > now_) now_ = wake;
    cv_.notify_all();
    return due;
  }

  void advance(Duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
    cv_.notify_all();
  }

  // The calling thread's sleeps move the time.
  void makeDriver() {
    std::lock_guard<std::mutex> lock(mu_);
    driver_ = std::this_thread::get_id();
  }

  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  // Moves the time on in steps of `step` until `cond` holds (false after 10 s of real time).
  // Threads that read the time just before a step and sleep just after it wake one step late,
  // so results are exact to one step.
  bool advanceUntil(const std::function<bool()>& cond,
                    Duration step = std::chrono::milliseconds(250)) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      advance(step);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Waits (in real time, at most 10 s) until at least n threads sleep towards a time still
  // ahead, so everything due until now has run.
  bool waitBlocked(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] {
      return static_cast<size_t>(std::distance(wakes_.upper_bound(now_), wakes_.end())) >= n;
    });
  }

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  TimePoint now_;
  std::thread::id driver_;
  bool released_ = false;
  std::multiset<TimePoint> wakes_;  // the wake times of the threads blocked in sleep
};

// Waits in real time, at most `limit`, for `cond`.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::steady_clock::duration limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A connection that delivers a script of frames and records what is written to it.
class FakeWSConnection : public net::WSConnection {
 public:
  struct Control {
    int frameType;
    Clock::TimePoint at;
    Clock::TimePoint deadline;
  };

  explicit FakeWSConnection(Clock& clock) : clock_(clock) {}

  // Script items, delivered in order by NextReader.
  void pushText(std::string text) { pushFrame(net::kWSTextMessage, std::move(text)); }
  void pushFrame(int frameType, std::string data) {
    push({Item::Frame, frameType, std::move(data)});
  }
  void pushError(std::string text) { push({Item::Fail, 0, std::move(text)}); }
  // Moves the clock on when reached, as if the peer were quiet for that long.
  void pushAdvance(Clock::Duration d) { push({Item::Advance, 0, {}, d}); }
  // Once the script is used up NextReader fails ("unexpected EOF") instead of waiting.
  void endWhenDrained() { push({Item::Drained, 0, {}}); }

  void failWrites(std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    writeError_ = std::move(text);
  }
  // Data writes wait until the connection is closed, as on a peer that stopped reading.
  void blockWrites() {
    std::lock_guard<std::mutex> lock(mu_);
    blockWrites_ = true;
  }
  void failPings(std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    pingError_ = std::move(text);
  }
  // Delivers a pong, as the peer answering a ping.
  void pong() {
    std::function<void(std::string_view)> handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      handler = pongHandler_;
    }
    if (handler) handler("");
  }

  std::vector<std::string> written() {
    std::lock_guard<std::mutex> lock(mu_);
    return written_;
  }
  bool waitWritten(size_t n) {
    return eventually([&] { return written().size() >= n; });
  }
  std::vector<Control> controls() {
    std::lock_guard<std::mutex> lock(mu_);
    return controls_;
  }
  size_t controlCount(int frameType) {
    size_t n = 0;
    for (const auto& c : controls()) n += c.frameType == frameType;
    return n;
  }
  bool isClosed() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  std::optional<Clock::TimePoint> closedAt() {
    std::lock_guard<std::mutex> lock(mu_);
    return closedAt_;
  }
  int64_t readLimit() {
    std::lock_guard<std::mutex> lock(mu_);
    return readLimit_;
  }
  size_t nextReaderCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    return nextReaderCalls_;
  }

  Error Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed_) {
      closed_ = true;
      closedAt_ = clock_.now();
    }
    cv_.notify_all();
    return {};
  }

  Result<net::WSMessageReader> NextReader() override {
    std::unique_lock<std::mutex> lock(mu_);
    ++nextReaderCalls_;
    for (;;) {
      cv_.wait(lock, [&] { return closed_ || !script_.empty() || drained_; });
      if (closed_) return Error::New("use of closed network connection");
      if (script_.empty()) return Error::New("unexpected EOF");
      Item item = std::move(script_.front());
      script_.pop_front();
      switch (item.kind) {
        case Item::Frame:
          return net::WSMessageReader{item.frameType,
                                      std::make_unique<StringReader>(std::move(item.data))};
        case Item::Fail:
          return Error::New(item.data);
        case Item::Advance:
          lock.unlock();
          if (auto* manual = dynamic_cast<ManualClock*>(&clock_)) manual->advance(item.advance);
          lock.lock();
          break;
        case Item::Drained:
          drained_ = true;
          break;
      }
    }
  }

  void SetPongHandler(std::function<void(std::string_view)> handler) override {
    std::lock_guard<std::mutex> lock(mu_);
    pongHandler_ = std::move(handler);
  }
  void SetReadDeadline(std::optional<Clock::TimePoint>) override {}
  void SetReadLimit(int64_t limit) override {
    std::lock_guard<std::mutex> lock(mu_);
    readLimit_ = limit;
  }
  Error WriteControl(int frameType, std::string_view, Clock::TimePoint deadline) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Error::New("use of closed network connection");
    controls_.push_back({frameType, clock_.now(), deadline});
    if (frameType == net::kWSPingMessage && !pingError_.empty()) return Error::New(pingError_);
    return {};
  }
  Error WriteMessage(int, std::string_view data) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (blockWrites_) cv_.wait(lock, [&] { return closed_; });
    if (closed_) return Error::New("use of closed network connection");
    if (!writeError_.empty()) return Error::New(writeError_);
    written_.emplace_back(data);
    return {};
  }

 private:
  struct Item {
    enum Kind { Frame, Fail, Advance, Drained } kind;
    int frameType = 0;
    std::string data;
    Clock::Duration advance{};
  };
  void push(Item item) {
    std::lock_guard<std::mutex> lock(mu_);
    script_.push_back(std::move(item));
    cv_.notify_all();
  }

  Clock& clock_;
  std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  std::deque<Item> script_;
  bool drained_ = false;
  bool blockWrites_ = false;
  bool closed_ = false;
  std::optional<Clock::TimePoint> closedAt_;
  std::function<void(std::string_view)> pongHandler_;
  std::vector<std::string> written_;
  std::vector<Control> controls_;
  std::string writeError_;
  std::string pingError_;
  int64_t readLimit_ = 0;
  size_t nextReaderCalls_ = 0;
};

}  // namespace wdl::testing
