// The WebSocket seams of the router channel: a connection (WSConnection) and what opens one
// (WSDialer). The Beast implementation is in ws_dialer.h; tests put their own behind the seams.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "net/http.h"

namespace wdl::net {

// Frame types by their RFC 6455 opcodes, as logged in "invalid message type=%d".
enum WSFrameType : int {
  kWSTextMessage = 1,
  kWSBinaryMessage = 2,
  kWSCloseMessage = 8,
  kWSPingMessage = 9,
  kWSPongMessage = 10,
};

// What an operation that ran out of time fails with.
inline constexpr char kIoTimeoutText[] = "i/o timeout";

// The start of one incoming data message: its frame type and a reader of its content. The
// reader is valid until the next NextReader call or Close.
struct WSMessageReader {
  int frameType = 0;
  std::unique_ptr<Reader> content;
};

// One WebSocket connection. Thread-safety: one reader (NextReader and its Reader) and one data
// writer (WriteMessage) at a time; WriteControl may be called from any thread while a data write
// is in flight; Close, SetPongHandler, RunAt and the setters may be called from any thread.
//
// Each connection has a thread of its own that does its I/O. Timers (RunAt) and asynchronous
// control frames (StartControl) run there too, so keeping a connection alive needs no further
// thread, and an idle connection wakes only when a timer falls due or a frame arrives. Work on
// that thread must be quick and must never block: no log line, no lock a data write holds.
class WSConnection {
 public:
  virtual ~WSConnection() = default;

  // Closes the network connection without a closing handshake; pending and later operations
  // fail. Idempotent.
  virtual Error Close() = 0;
  // Waits for the next data message. Control frames that arrive meanwhile are handled (pings
  // answered, pongs reported to the pong handler).
  virtual Result<WSMessageReader> NextReader() = 0;
  // Called with the payload of every pong received while a read is in progress. Must be quick.
  virtual void SetPongHandler(std::function<void(std::string_view payload)> handler) = 0;
  // Reads after the deadline fail and break the connection; nullopt clears it.
  virtual void SetReadDeadline(std::optional<Clock::TimePoint> deadline) = 0;
  // Largest accepted incoming message in bytes; a larger one fails the read.
  virtual void SetReadLimit(int64_t limit) = 0;
  // Writes a ping, pong or close frame, waiting at most until the deadline.
  virtual Error WriteControl(int frameType, std::string_view payload,
                             Clock::TimePoint deadline) = 0;
  // Writes one whole text or binary message.
  virtual Error WriteMessage(int frameType, std::string_view data) = 0;

  // Runs `task` on the connection's thread once the clock reaches `at` (at once for a time
  // past), also after Close. Tasks still pending when the connection is destroyed never run.
  virtual void RunAt(Clock::TimePoint at, std::function<void()> task) = 0;
  // On the connection's thread only (from a RunAt task, a StartControl completion or the pong
  // handler): starts writing a ping, pong or close frame and returns at once. `done` is called
  // later on the connection's thread with the result, and not at all when the connection is
  // destroyed first.
  virtual void StartControl(int frameType, std::string payload,
                            std::function<void(Error)> done) = 0;
};

// What Dial gives back. `response` is the handshake response when one was read (also on a
// refused handshake); its body belongs to the caller.
struct WSDialResult {
  std::shared_ptr<WSConnection> conn;  // set exactly when error is none
  ResponsePtr response;
  Error error;  // Error::timedOut() when the network dial timed out
};

class WSDialer {
 public:
  virtual ~WSDialer() = default;
  // Opens a ws:// or wss:// URL with the given handshake headers.
  virtual WSDialResult Dial(const std::string& url, const Headers& headers) = 0;
};

}  // namespace wdl::net
