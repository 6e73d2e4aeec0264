// The router WebSocket channel: keeps one connection to the router open for the life of the
// process, acknowledges every message, drops expired and duplicate ones, dispatches the rest to
// their handlers in threads of their own, and carries replies and statistics back.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "net/http.h"
#include "net/url.h"
#include "net/ws_connection.h"
#include "pxclient/request_timer.h"
#include "pxclient/router_dedup.h"
#include "pxclient/websocket.h"

namespace wdl::pxclient {

// Opens a router connection: the URL, the handshake headers and the outbound proxy (if any).
using WSOpenFunc = std::function<net::WSDialResult(
    const std::string& url, const net::Headers& headers, const std::optional<net::Url>& proxy)>;

// The Beast dialer through wsProxyDialer, reading deadlines from `clock`; each connect phase
// (network, proxy, TLS, upgrade) must be over within `connectTimeout`.
WSOpenFunc defaultWSOpen(Clock& clock, std::chrono::milliseconds connectTimeout);

// What the channel needs of the API client. Every function may take the client's lock itself,
// so the channel never calls one while it holds that lock.
struct RouterDeps {
  Mutex* clientLock = nullptr;  // required: the client's lock; guards the connection and
                                // serialises every data write on it
  Clock* clock = nullptr;       // null: the system clock
  Logger* log = nullptr;        // null: the standard logger
  std::function<void(net::Headers&)> setHeaders;   // the standard request headers
  std::function<std::string()> routerHost;         // host[:port] from the last authentication
  std::function<std::optional<net::Url>()> proxy;  // the outbound proxy, if set
  std::function<bool()> authOK;                    // a valid token is held
  std::stop_token stopped;                         // the client was stopped
  std::function<std::string()> agentId;            // "from" of replies
  const WSDispatch* dispatch = nullptr;            // null: no handlers
  WSOpenFunc open;                                 // null: defaultWSOpen
  size_t maxRunningHandlers = 0;                   // 0: RouterChannel::kMaxRunningHandlers
  std::chrono::milliseconds connectTimeout{0};     // 0: RouterChannel::kConnectTimeout
  // Draws from [0, 1) for the spread of the reconnects; null: a generator seeded from the
  // system's random source.
  std::function<double()> reconnectRandom;
};

class RouterChannel : public WSReplier {
 public:
  static constexpr int64_t kReadLimit = 104857600;  // 100 MiB per incoming message
  static constexpr std::chrono::seconds kPingTimeout{60};
  static constexpr std::chrono::seconds kReadTimeout{60};  // to read the rest of a message
  static constexpr std::chrono::seconds kCloseDelay{5};    // from a read loop's end to the close
  // A router (or proxy) that accepts the connection and then stays silent would stall the
  // connection task for ever, before any pinger runs: the connect phase ends by this time-out
  // (as long as the ping time-out) and the normal back-off follows.
  static constexpr std::chrono::seconds kConnectTimeout{60};
  // Handlers running at once by default; a message beyond that is dropped (and logged), so a
  // flood of requests cannot exhaust threads or memory. A dropped message is not remembered for
  // de-duplication, so the platform's redelivery of it runs.
  static constexpr size_t kMaxRunningHandlers = 1024;
  // A fleet loses the router together and would come back in the same second: the first
  // reconnect after the loss of an open connection (real or not) waits a random part of this
  // more, and each back-off wait is its step times a random factor in [0.8, 1.2].
  static constexpr std::chrono::seconds kReconnectSpread{20};
  static constexpr double kStepSpreadLow = 0.8;
  static constexpr double kStepSpreadHigh = 1.2;
  // The reconnect timer's spread, drawing from `uniform`.
  static TimerSpread reconnectSpread(std::function<double()> uniform);

  explicit RouterChannel(RouterDeps deps);
  ~RouterChannel() override;  // shutdown()
  RouterChannel(const RouterChannel&) = delete;
  RouterChannel& operator=(const RouterChannel&) = delete;

  // Starts the connection task (once); returns at once.
  void StartWebsocket();
  // The router URL scheme becomes ws instead of wss.
  void SetInsecure() EXCLUDES(clientLock_);
  // Runs after every successful connect, before any message is read.
  void SetOnWebsocketConnect(std::function<void()> callback) EXCLUDES(clientLock_);
  // Writes one text message on the current connection, under the client's lock.
  Error WSSendRaw(const std::string& message) override EXCLUDES(clientLock_);
  // WSSendRaw for callers with nothing to do on a failure (the channel logs its own trouble).
  void WSSend(const std::string& message) EXCLUDES(clientLock_);
  // Success once any connection has been opened; checks 5 times, 1 s apart.
  Error WSSelfCheck() EXCLUDES(clientLock_);

  // Ends the task, the connection and every background thread, and joins them. Handlers must
  // end on their own. Idempotent.
  void shutdown() EXCLUDES(clientLock_);
  // Router request handlers running now.
  size_t runningHandlers() const { return handlers_.running(); }

  // One pass of the connection task: wait for the back-off, connect, read until the
  // connection ends, and plan the next pass. Public for tests of the reconnect schedule.
  void doWsConnection(requestTimer& timer) EXCLUDES(clientLock_);
  // The read loop on one connection; true when at least one message was read and handled.
  bool handleWsRequests(const std::shared_ptr<net::WSConnection>& conn) EXCLUDES(clientLock_);

  // WSReplier.
  std::string replyFrom() override EXCLUDES(clientLock_);
  Clock& replyClock() override { return clock_; }
  Logger& replyLog() override { return log_; }

 private:
  struct Connected {
    std::shared_ptr<net::WSConnection> conn;
    Error error;  // Error::timedOut() when the dial timed out
  };
  Connected wsConnect() EXCLUDES(clientLock_);
  net::WSDialResult openWSConnection() EXCLUDES(clientLock_);
  void handleMessage(WSMessage msg, const std::string& raw);
  bool stopping() const { return stopping_.stop_requested(); }

  // Constant after construction.
  const RouterDeps deps_;
  Clock& clock_;
  Logger& log_;
  Mutex& clientLock_;
  // Shut down only: what runs for a connection (its pinger, the closing task) stops on this one.
  std::stop_source shutdown_;
  // Shut down, or the client stopped: the connection task stops on this one.
  std::stop_source stopping_;
  const std::stop_callback<std::function<void()>> onClientStop_;

  MessageDedup dedup_;  // the read loop's only; kept across reconnects
  TaskGroup tasks_;     // closing tasks and the pingers' log lines
  TaskGroup handlers_;
  std::once_flag started_;
  std::thread task_;  // the connection task

  // The last opened connection, kept after it is lost.
  std::shared_ptr<net::WSConnection> ws_ GUARDED_BY(clientLock_);
  bool insecure_ GUARDED_BY(clientLock_) = false;
  std::function<void()> onConnect_ GUARDED_BY(clientLock_);
};

}  // namespace wdl::pxclient
