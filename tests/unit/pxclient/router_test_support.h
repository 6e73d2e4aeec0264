// A scripted WebSocket connection for the router channel tests, on the virtual time of
// support/manual_clock.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/io.h"
#include "net/ws_connection.h"
#include "support/eventually.h"
#include "support/manual_clock.h"

namespace wdl::testing {

using namespace std::chrono_literals;

// A connection that delivers a script of frames and records what is written to it. Its thread
// runs the RunAt tasks when the (manual) clock reaches their time, and the StartControl
// completions, one at a time, as a real connection's I/O thread does.
class FakeWSConnection : public net::WSConnection {
 public:
  struct Control {
    int frameType;
    Clock::TimePoint at;
  };

  explicit FakeWSConnection(Clock& clock) : clock_(clock) {
    thread_ = std::thread([this] { runTasks(); });
  }
  ~FakeWSConnection() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ending_ = true;
      wake_.request_stop();
      tasksChanged_.notify_all();
    }
    thread_.join();
  }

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
  // Pings never finish going out, as on a peer that stopped reading.
  void holdPings() {
    std::lock_guard<std::mutex> lock(mu_);
    holdPings_ = true;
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
  Error WriteControl(int frameType, std::string_view, Clock::TimePoint) override {
    std::lock_guard<std::mutex> lock(mu_);
    return control(frameType);
  }
  // RunAt tasks and completions not yet run or still running.
  size_t pendingTasks() {
    std::lock_guard<std::mutex> lock(mu_);
    return timers_.size() + completions_.size() + (running_ ? 1 : 0);
  }
  void RunAt(Clock::TimePoint at, std::function<void()> task) override {
    std::lock_guard<std::mutex> lock(mu_);
    timers_.emplace(at, std::move(task));
    wake_.request_stop();  // a wait for a later time plans again
    tasksChanged_.notify_all();
  }
  void StartControl(int frameType, std::string, std::function<void(Error)> done) override {
    std::lock_guard<std::mutex> lock(mu_);
    bool held = frameType == net::kWSPingMessage && holdPings_ && !closed_;
    Error err = control(frameType);
    if (held) return;
    completions_.push_back([done = std::move(done), err] { done(err); });
    tasksChanged_.notify_all();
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
  Error control(int frameType) {  // REQUIRES: mu_ held
    if (closed_) return Error::New("use of closed network connection");
    controls_.push_back({frameType, clock_.now()});
    if (frameType == net::kWSPingMessage && !pingError_.empty()) return Error::New(pingError_);
    return {};
  }

  // The connection's thread: completions first, then each timer task once its time has come.
  void runTasks() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!ending_) {
      std::function<void()> task;
      if (!completions_.empty()) {
        task = std::move(completions_.front());
        completions_.pop_front();
      } else if (timers_.empty()) {
        tasksChanged_.wait(lock);
        continue;
      } else if (auto first = timers_.begin(); clock_.now() >= first->first) {
        task = std::move(first->second);
        timers_.erase(first);
      } else {
        Clock::TimePoint at = first->first;
        wake_ = std::stop_source();
        std::stop_token token = wake_.get_token();
        lock.unlock();
        (void)clock_.waitUntil(at, token);
        lock.lock();
        continue;
      }
      running_ = true;
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      running_ = false;
    }
  }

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
  bool holdPings_ = false;
  bool closed_ = false;
  std::optional<Clock::TimePoint> closedAt_;
  std::function<void(std::string_view)> pongHandler_;
  std::vector<std::string> written_;
  std::vector<Control> controls_;
  std::string writeError_;
  std::string pingError_;
  int64_t readLimit_ = 0;
  size_t nextReaderCalls_ = 0;
  std::multimap<Clock::TimePoint, std::function<void()>> timers_;
  std::deque<std::function<void()>> completions_;
  std::condition_variable_any tasksChanged_;
  std::stop_source wake_;  // ends the thread's wait for the first timer
  bool running_ = false;   // a task is running
  bool ending_ = false;
  std::thread thread_;  // last: it uses everything above
};

}  // namespace wdl::testing
