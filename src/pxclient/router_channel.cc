#include "pxclient/router_channel.h"

#include <ctime>
#include <exception>
#include <limits>

#include "base/libc.h"
#include "base/printf_format.h"
#include "base/thread_name.h"
#include "net/ws_dialer.h"
#include "net/ws_proxy_dialer.h"
#include "pxclient/router_pinger.h"

namespace wdl::pxclient {

namespace {

// Keeps the connection task from spinning while no token is held.
constexpr std::chrono::seconds kNoTokenRetry{1};
// The raw text of an unhandled message is logged up to this many bytes: a message may hold
// 100 MiB, and the log goes into a platform audit entry.
constexpr size_t kDetailsLogLimit = 64 * 1024;
constexpr int kSelfChecks = 5;

}  // namespace

TimerSpread RouterChannel::reconnectSpread(std::function<double()> uniform) {
  TimerSpread spread;
  spread.uniform = std::move(uniform);
  spread.afterLoss = kReconnectSpread;
  spread.stepLow = kStepSpreadLow;
  spread.stepHigh = kStepSpreadHigh;
  return spread;
}

WSOpenFunc defaultWSOpen(Clock& clock, std::chrono::milliseconds connectTimeout) {
  // The clock is captured by reference and must outlive the returned function.
  return [&clock, connectTimeout](const std::string& url, const net::Headers& headers,
                                  const std::optional<net::Url>& proxy) {
    return net::createWSDialer(net::wsProxyDialer(proxy), clock, connectTimeout)
        ->Dial(url, headers);
  };
}

// clientLock is dereferenced here and must not be null. If the client has stopped already, the
// stop callback runs inside this constructor, which works because stopping_ is declared before
// onClientStop_.
RouterChannel::RouterChannel(RouterDeps deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock ? *deps_.clock : systemClock()),
      log_(deps_.log ? *deps_.log : stdLog()),
      clientLock_(*deps_.clientLock),
      onClientStop_(deps_.stopped, [this] { stopping_.request_stop(); }),
      tasks_("wdl-router-task"),
      handlers_("wdl-router-req",
                deps_.maxRunningHandlers ? deps_.maxRunningHandlers : kMaxRunningHandlers) {}

RouterChannel::~RouterChannel() { shutdown(); }

void RouterChannel::StartWebsocket() {
  std::call_once(started_, [this] {
    task_ = std::thread([this] {
      setThreadName("wdl-router");
      requestTimer timer(
          clock_, log_, stopping_.get_token(),
          reconnectSpread(deps_.reconnectRandom ? deps_.reconnectRandom : systemUniform()));
      while (!stopping()) doWsConnection(timer);
    });
  });
}

void RouterChannel::SetInsecure() {
  MutexLock lock(clientLock_);
  insecure_ = true;
}

void RouterChannel::SetOnWebsocketConnect(std::function<void()> callback) {
  MutexLock lock(clientLock_);
  onConnect_ = std::move(callback);
}

Error RouterChannel::WSSendRaw(const std::string& message) {
  // Held for the whole write, so data messages never interleave on the connection.
  MutexLock lock(clientLock_);
  // Null until the first successful dial. After a connection is lost ws_ stays set, so from then
  // on a failure is reported by the write itself.
  if (!ws_) return Error::New("Ooops, websocket not open yet");
  return ws_->WriteMessage(net::kWSTextMessage, message);
}

void RouterChannel::WSSend(const std::string& message) {
  (void)WSSendRaw(message);  // for callers with nothing to do on a failure
}

Error RouterChannel::WSSelfCheck() {
  // The lock is dropped before the pause so that the connection task can store ws_ meanwhile. The
  // fifth miss is followed by a pause too, so failure takes about 5 s.
  for (int i = 0; i < kSelfChecks; ++i) {
    {
      MutexLock lock(clientLock_);
      if (ws_) return {};
    }
    log_.print("WS: Websocket connection check failed - retrying");
    clock_.sleep(std::chrono::seconds(1));
  }
  return Error::New("Websocket connection not open");
}

std::string RouterChannel::replyFrom() { return deps_.agentId ? deps_.agentId() : std::string(); }

void RouterChannel::shutdown() {
  shutdown_.request_stop();
  stopping_.request_stop();
  std::shared_ptr<net::WSConnection> current;
  {
    MutexLock lock(clientLock_);
    current = ws_;
  }
  // Ends a read loop waiting for the next message.
  if (current) (void)current->Close();  // given up either way: nothing to do on a failed close
  if (task_.joinable()) task_.join();
  tasks_.joinAll();
  handlers_.joinAll();
}

net::WSDialResult RouterChannel::openWSConnection() {
  net::Headers headers;
  if (deps_.setHeaders) deps_.setHeaders(headers);
  headers.set("X-API-VERSION", "2.0");
  headers.set("Origin", "Trellum");
  bool insecure;
  {
    // A copy is taken so that the lock is free again when routerHost and proxy run, as they may
    // take it themselves.
    MutexLock lock(clientLock_);
    insecure = insecure_;
  }
  std::string host = deps_.routerHost ? deps_.routerHost() : std::string();
  std::string url = std::string(insecure ? "ws" : "wss") + "://" + host + "/router/connect";
  log_.printf("Opening Websocket to %s\n", url);
  std::optional<net::Url> proxy = deps_.proxy ? deps_.proxy() : std::nullopt;
  if (deps_.open) return deps_.open(url, headers, proxy);
  std::chrono::milliseconds limit =
      deps_.connectTimeout.count() > 0 ? deps_.connectTimeout : kConnectTimeout;
  return defaultWSOpen(clock_, limit)(url, headers, proxy);
}

RouterChannel::Connected RouterChannel::wsConnect() {
  net::WSDialResult dialed = openWSConnection();
  Connected out;
  if (dialed.error || !dialed.conn) {
    std::string extra;
    if (dialed.response) {
      extra = dialed.response->status + " -- ";
      if (dialed.response->body) {
        char buf[80];
        auto n = dialed.response->body->read(buf, sizeof buf);  // one read: what it gives
        if (n.ok()) extra.append(buf, *n);
        dialed.response->body.reset();
      }
    }
    Error err = dialed.error ? dialed.error : Error::New("websocket: no connection");
    out.error = Error::Wrap(err, printf_format::sprintf("%s -- %s", err, extra));
    return out;
  }
  {
    MutexLock lock(clientLock_);
    ws_ = dialed.conn;  // the previous one is closed already
  }
  out.conn = std::move(dialed.conn);
  return out;
}

void RouterChannel::doWsConnection(requestTimer& timer) {
  if (!timer.notBefore()) return;
  Clock::TimePoint start = clock_.now();
  if (!deps_.authOK || !deps_.authOK()) {
    if (timer.next() < start + kNoTokenRetry) timer.notBeforeTime(start + kNoTokenRetry);
    return;
  }
  Connected connected = wsConnect();
  if (connected.error) {
    log_.printf("WS connect: %s", connected.error);
    timer.addBackoff(start, connected.error.timedOut());
  } else {
    std::function<void()> onConnect;
    {
      MutexLock lock(clientLock_);
      onConnect = onConnect_;
    }
    if (onConnect) onConnect();
    connected.conn->SetReadLimit(kReadLimit);
    if (handleWsRequests(connected.conn)) {
      timer.cancelBackoff(start);
    } else {
      timer.addBackoff(start, false, true);
    }
  }
  log_.print("doWsConnection is exiting");
}

bool RouterChannel::handleWsRequests(const std::shared_ptr<net::WSConnection>& conn) {
  startPinger(*conn, kPingTimeout, PingerDeps{clock_, log_, shutdown_.get_token(), tasks_});
  bool real = false;
  for (;;) {
    conn->SetReadDeadline(std::nullopt);
    auto next = conn->NextReader();
    if (!next.ok()) {
      log_.printf("WS: ReadMessage %s", next.error());
      break;
    }
    if (next->frameType != net::kWSTextMessage) {
      log_.printf("WS: invalid message type=%d", next->frameType);
      break;
    }
    conn->SetReadDeadline(clock_.now() + kReadTimeout);
    LimitedRead raw = ReadLimited(*next->content, std::numeric_limits<size_t>::max());
    WSMessage msg;
    msg.cl = this;
    msg.recvAt = clock_.now();
    Error err = raw.error ? raw.error : decodeWSMessage(raw.bytes, &msg);
    if (err) {
      log_.printf("WS: Error reading or unmarshalling message: %s", err);
      break;
    }
    if (Error ackErr = WSSendRaw(wsAckText(msg.Uuid))) {
      log_.printf("WS: Error sending ack: %s", ackErr);
      break;
    }
    handleMessage(std::move(msg), raw.bytes);
    real = true;
  }
  Clock::TimePoint closeAt = clock_.now() + kCloseDelay;
  bool started = tasks_.spawn([this, conn, closeAt] {
    (void)clock_.waitUntil(closeAt, shutdown_.get_token());  // due or shut down: close now
    log_.print("WS: closing");
    (void)conn->Close();  // given up either way: nothing to do on a failed close
  });
  if (!started) (void)conn->Close();  // no thread for the delay: close at once
  return real;
}

void RouterChannel::handleMessage(WSMessage msg, const std::string& raw) {
  // Tested before de-duplication, so an expired message does not push a remembered id out.
  if (msg.expired(clock_.wallNow())) {
    log_.printf("WS: Expired message %s %s (expired at %s)", msg.Type, msg.Path,
                wdl::localSecondsWithZone(static_cast<std::time_t>(msg.ExpiresAt)));
    return;
  }
  static const std::vector<std::string> kNoTries;
  if (dedup_.isDuplicate(msg.Uuid, msg.Tries ? *msg.Tries : kNoTries)) {
    log_.printf("WS: Duplicate message %s %s", msg.Type, msg.Path);
    return;
  }
  std::string key = wsDispatchKey(msg.Type, msg.Path);
  // The handler thread uses this pointer later, so the dispatch table must stay unchanged until
  // shutdown has joined the handlers.
  const WSHandler* handler = nullptr;
  if (deps_.dispatch) {
    auto it = deps_.dispatch->find(key);
    if (it != deps_.dispatch->end()) handler = &it->second;
  }
  if (handler == nullptr) {
    log_.printf("WS: no handler for '%s'", key);
    if (raw.size() <= kDetailsLogLimit) {
      log_.printf("WS: details: %s", raw);
    } else {
      log_.printf("WS: details: %s... (%d bytes in all)", raw.substr(0, kDetailsLogLimit),
                  static_cast<int64_t>(raw.size()));
    }
    return;
  }
  log_.printf("WS: dispatching '%s' for %s", key, msg.Uuid);
  // Copied because msg is moved into the task, and the branch for a failed spawn still needs the
  // id.
  std::string uuid = msg.Uuid;
  bool started = handlers_.spawn([this, handler, key, msg = std::move(msg)] {
    try {
      (*handler)(msg);
    } catch (const std::exception& e) {
      log_.printf("WS: handler for '%s' failed: %s", key, e.what());
    } catch (...) {
      log_.printf("WS: handler for '%s' failed", key);
    }
  });
  if (!started) {
    // Not remembered as seen: the platform's redelivery gets another chance.
    dedup_.forget(uuid);
    log_.printf("WS: %d handlers are still running, dropping '%s' for %s",
                static_cast<int64_t>(handlers_.running()), key, uuid);
  }
}

}  // namespace wdl::pxclient
