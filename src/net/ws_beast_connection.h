// The router WebSocket connection on Beast, one template for the plain and the TLS stream. Only
// the two files that open a connection of each kind include it, so that each stream type's
// Beast code is compiled once and in a file of its own.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket.hpp>
#include <list>
#include <set>
#include <thread>
#include <type_traits>

#include "base/mutex.h"
#include "base/printf_format.h"
#include "base/strings.h"
#include "base/thread_name.h"
#include "net/io_thread_wait.h"
#include "net/url.h"
#include "net/ws_dialer.h"
#if WDL_WS_OPENSSL
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/ws_tls.h"
#elif WDL_WS_SCHANNEL
#include "net/windows/tls_stream.h"
#endif

namespace wdl::net::wsbeast {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyTime = std::chrono::steady_clock::time_point;

const char* const kClosedText = "use of closed network connection";
const char* const kTimeoutText = kIoTimeoutText;

// How one operation on the connection's io thread ended.
struct OpOutcome {
  error_code ec;
  // The peer's close frame, when ec is websocket::error::closed.
  uint16_t closeCode = 0;
  std::string closeReason;
};
// The calling thread's wait for it.
using OpState = IoThreadWait<OpOutcome>;
// Most operations finish within microseconds: a wait polls this long before it sleeps.
constexpr std::chrono::microseconds kOpSpin{50};

#if WDL_WS_OPENSSL
using TlsContextPtr = std::shared_ptr<asio::ssl::context>;
#else
using TlsContextPtr = std::shared_ptr<void>;
#endif

template <class Stream>
class BeastConnection final : public WSConnection {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  template <class... Args>
  BeastConnection(Clock& clock, std::unique_ptr<asio::io_context> ioc, TlsContextPtr tls,
                  Args&&... args)
      : clock_(clock),
        ioc_(std::move(ioc)),
        tls_(std::move(tls)),
        ws_(std::forward<Args>(args)...),
        work_(asio::make_work_guard(*ioc_)) {
    ws_.write_buffer_bytes(kWSWriteBufferBytes);
    ws_.read_message_max(0);  // no limit until SetReadLimit
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      std::function<void(std::string_view)> handler;
      {
        MutexLock lock(mu_);
        handler = pongHandler_;
      }
      if (handler) handler(std::string_view(payload.data(), payload.size()));
    });
  }

  ~BeastConnection() override {
    if (thread_.joinable()) {
      asio::post(*ioc_, [this] {
        ending_ = true;  // no timer from here on, so the thread runs out of work
        for (auto& timer : timers_) timer.cancel();
        closeSocket();
      });
      work_.reset();
      thread_.join();
    } else {
      closeSocket();
    }
  }

  // The TLS and WebSocket handshakes, on the calling thread before the io thread runs, each ending
  // by the deadline.
  Error handshake(const Url& url, const Headers& headers, ConnectDeadline deadline,
                  ResponsePtr* response) {
    error_code ec;
    tcp::socket& socket = beast::get_lowest_layer(ws_);
#if WDL_WS_OPENSSL
    if constexpr (kTls) {
      std::string hostname = url.hostname();
      auto& tlsStream = ws_.next_layer();
      error_code addrEc;
      asio::ip::make_address(hostname, addrEc);
      if (addrEc) SSL_set_tlsext_host_name(tlsStream.native_handle(), hostname.c_str());
      tlsStream.set_verify_mode(asio::ssl::verify_peer);
      tlsStream.set_verify_callback(asio::ssl::host_name_verification(hostname));
      ec = runUntilDeadline(*ioc_, socket, deadline, [&tlsStream](auto handler) {
        tlsStream.async_handshake(asio::ssl::stream_base::client, std::move(handler));
      });
      if (ec == asio::error::timed_out) {
        return Error::TimedOut(printf_format::sprintf("tls: %s", kTimeoutText));
      }
      if (ec) {
        long verify = SSL_get_verify_result(tlsStream.native_handle());
        if (verify != X509_V_OK) {
          return Error::New(printf_format::sprintf("tls: %s (%s)", ec.message(),
                                                   X509_verify_cert_error_string(verify)));
        }
        return Error::New(printf_format::sprintf("tls: %s", ec.message()));
      }
    }
#elif WDL_WS_SCHANNEL
    if constexpr (kTls) {
      auto& tlsStream = ws_.next_layer();
      ec = runUntilDeadline(*ioc_, socket, deadline, [&](auto handler) {
        tlsStream.async_handshake(url.hostname(), std::move(handler));
      });
      if (ec == asio::error::timed_out) {
        return Error::TimedOut(printf_format::sprintf("tls: %s", kTimeoutText));
      }
      if (ec) return Error::New(printf_format::sprintf("tls: %s", ec.message()));
    }
#endif
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      std::set<std::string> replaced;
      for (const auto& [name, value] : headers.all()) {
        if (replaced.insert(lowerAscii(name)).second) req.erase(name);
        req.insert(name, value);
      }
    }));
    std::string target = url.requestUri();
    websocket::response_type res;
    ec = runUntilDeadline(*ioc_, socket, deadline, [&](auto handler) {
      ws_.async_handshake(res, url.host, target, std::move(handler));
    });
    if (!ec) return {};
    if (ec == asio::error::timed_out) {
      return Error::TimedOut(printf_format::sprintf("websocket: handshake: %s", kTimeoutText));
    }
    if (ec == websocket::condition::handshake_failed) {
      auto out = std::make_unique<HttpResponse>();
      out->statusCode = static_cast<int>(res.result_int());
      std::string reason(res.reason());
      if (reason.empty()) reason = std::string(beast::http::obsolete_reason(res.result()));
      out->status = std::to_string(out->statusCode) + " " + reason;
      out->proto = res.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
      for (const auto& field : res) {
        out->headers.add(std::string(field.name_string()), std::string(field.value()));
      }
      out->body = std::make_unique<StringReader>(std::move(res.body()));
      *response = std::move(out);
      return Error::New("websocket: bad handshake");
    }
    return Error::New(printf_format::sprintf("websocket: handshake: %s", ec.message()));
  }

  void start() {
    thread_ = std::thread([this] {
      setThreadName("wdl-router-io");
      ioThread_.store(std::this_thread::get_id(), std::memory_order_release);
      // After each handler the loop polls for a short while before it blocks again: messages
      // and their acknowledgements come in bursts, and a blocked thread wakes up slowly.
      using std::chrono::steady_clock;
      while (!ioc_->stopped()) {
        if (ioc_->run_one() == 0) break;
        auto until = steady_clock::now() + std::chrono::microseconds(50);
        while (steady_clock::now() < until) {
          if (ioc_->poll() > 0) until = steady_clock::now() + std::chrono::microseconds(50);
        }
      }
    });
  }

  Error Close() override {
    {
      MutexLock lock(mu_);
      if (closed_) return {};
      closed_ = true;
      pongHandler_ = nullptr;  // it may hold references back to this connection's owner
    }
    if (onIoThread()) {
      closeSocket();
      return {};
    }
    run([this](const std::shared_ptr<OpState>& st) {
      closeSocket();
      st->finish({});
    })->wait();
    return {};
  }

  Result<WSMessageReader> NextReader() override {
    if (isClosed()) return Error::New(kClosedText);
    // Whatever the caller left unread of the previous message is skipped.
    while (!messageDone_) {
      buffer_.clear();
      if (Error err = readSome()) return err;
    }
    buffer_.clear();
    if (Error err = readSome()) return err;
    return WSMessageReader{textFrame_ ? kWSTextMessage : kWSBinaryMessage,
                           std::make_unique<ContentReader>(this)};
  }

  void SetPongHandler(std::function<void(std::string_view)> handler) override {
    MutexLock lock(mu_);
    if (!closed_) pongHandler_ = std::move(handler);
  }

  void SetReadDeadline(std::optional<Clock::TimePoint> deadline) override {
    MutexLock lock(mu_);
    readDeadline_ = deadline;
  }

  void SetReadLimit(int64_t limit) override {
    MutexLock lock(mu_);
    readLimit_ = limit > 0 ? static_cast<uint64_t>(limit) : 0;
  }

  Error WriteControl(int frameType, std::string_view payload, Clock::TimePoint deadline) override {
    if (Error err = checkControl(frameType, payload)) return err;
    auto st =
        run([this, frameType, data = std::string(payload)](const std::shared_ptr<OpState>& st) {
          startControl(frameType, data, [st](error_code ec) { st->finish({ec, 0, {}}); });
        });
    // An operation still queued at the deadline is left to finish on its own (Beast cannot
    // cancel one frame); the caller learns of the time-out now.
    std::optional<OpOutcome> outcome = st->waitUntil(toSteady(deadline));
    if (!outcome) return Error::New(kTimeoutText);
    return errorOf(*outcome);
  }

  Error WriteMessage(int frameType, std::string_view data) override {
    if (frameType != kWSTextMessage && frameType != kWSBinaryMessage) {
      return Error::New("websocket: bad data message type");
    }
    if (isClosed()) return Error::New(kClosedText);
    MutexLock writeLock(writeMu_);
    auto st = run([this, frameType, data](const std::shared_ptr<OpState>& st) {
      ws_.text(frameType == kWSTextMessage);
      ws_.async_write(asio::buffer(data.data(), data.size()),
                      [st](error_code ec, size_t) { st->finish({ec, 0, {}}); });
    });
    return errorOf(st->wait());
  }

  void RunAt(Clock::TimePoint at, std::function<void()> task) override {
    SteadyTime when = toSteady(at);
    asio::post(*ioc_, [this, when, task = std::move(task)]() mutable {
      if (ending_) return;
      auto timer = timers_.emplace(timers_.end(), *ioc_, when);
      timer->async_wait([this, timer, task = std::move(task)](error_code ec) {
        timers_.erase(timer);
        if (!ec && !ending_) task();
      });
    });
  }

  void StartControl(int frameType, std::string payload, std::function<void(Error)> done) override {
    if (Error err = checkControl(frameType, payload)) {
      asio::post(*ioc_, [done = std::move(done), err = std::move(err)] { done(err); });
      return;
    }
    startControl(frameType, payload,
                 [this, done = std::move(done)](error_code ec) { done(errorOf(ec)); });
  }

 private:
  // Serves one message from the connection's buffer, reading more frames as needed.
  class ContentReader : public Reader {
   public:
    explicit ContentReader(BeastConnection* conn) : conn_(conn) {}
    Result<size_t> read(char* buf, size_t n) override {
      for (;;) {
        auto& b = conn_->buffer_;
        if (b.size() > 0) {
          size_t count = asio::buffer_copy(asio::buffer(buf, n), b.data());
          b.consume(count);
          return count;
        }
        if (conn_->messageDone_ || n == 0) return size_t{0};
        if (Error err = conn_->readSome()) return err;
      }
    }

   private:
    BeastConnection* conn_;
  };

  Error checkControl(int frameType, std::string_view payload) {
    if (frameType != kWSPingMessage && frameType != kWSPongMessage &&
        frameType != kWSCloseMessage) {
      return Error::New("websocket: bad control frame type");
    }
    if (payload.size() > 125) return Error::New("websocket: invalid control frame");
    if (isClosed()) return Error::New(kClosedText);
    return {};
  }

  bool onIoThread() const {
    return ioThread_.load(std::memory_order_acquire) == std::this_thread::get_id();
  }

  std::shared_ptr<OpState> run(std::function<void(const std::shared_ptr<OpState>&)> start) {
    auto st = std::make_shared<OpState>(kOpSpin);
    asio::post(*ioc_, [st, start = std::move(start)] { start(st); });
    return st;
  }

  // Reads the next part of the current message into buffer_, under the read deadline.
  Error readSome() {
    std::optional<Clock::TimePoint> deadline;
    uint64_t limit;
    {
      MutexLock lock(mu_);
      deadline = readDeadline_;
      limit = readLimit_;
    }
    auto st = run([this, limit](const std::shared_ptr<OpState>& st) {
      ws_.read_message_max(limit);
      fillBuffer(st);
    });
    if (!deadline) return errorOf(st->wait());
    std::optional<OpOutcome> outcome = st->waitUntil(toSteady(*deadline));
    if (!outcome) {
      // A read past its deadline breaks the connection, as the read cannot be taken back.
      run([this](const std::shared_ptr<OpState>& closing) {
        closeSocket();
        closing->finish({});
      });
      st->wait();
      return Error::New(kTimeoutText);
    }
    return errorOf(*outcome);
  }

  // On the io thread: reads frames of the current message until the buffer holds a read
  // buffer's worth or the message is complete, so small frames cost no trip to the caller.
  void fillBuffer(const std::shared_ptr<OpState>& st) {
    size_t room = kWSReadBufferBytes > buffer_.size() ? kWSReadBufferBytes - buffer_.size() : 1;
    ws_.async_read_some(buffer_, room, [this, st](error_code ec, size_t) {
      if (!ec) {
        messageDone_ = ws_.is_message_done();
        textFrame_ = ws_.got_text();
        if (!messageDone_ && buffer_.size() < kWSReadBufferBytes) return fillBuffer(st);
      } else if (ec == websocket::error::closed) {
        const websocket::close_reason& reason = ws_.reason();
        return st->finish(
            {ec, reason.code, std::string(reason.reason.data(), reason.reason.size())});
      }
      st->finish({ec, 0, {}});
    });
  }

  // On the io thread. Beast allows one ping, one pong and one close beside the data write.
  // `done` is always called later, never from within.
  void startControl(int frameType, const std::string& data, std::function<void(error_code)> done) {
    auto failLater = [this, &done](error_code ec) {
      asio::post(*ioc_, [done = std::move(done), ec] { done(ec); });
    };
    if (!ws_.is_open()) return failLater(asio::error::operation_aborted);
    if (frameType == kWSCloseMessage) {
      if (closeStarted_) return failLater(asio::error::already_started);
      closeStarted_ = true;
      websocket::close_reason reason;
      if (data.size() >= 2) {
        reason.code = static_cast<uint16_t>((static_cast<unsigned char>(data[0]) << 8) |
                                            static_cast<unsigned char>(data[1]));
        reason.reason = data.substr(2);
      }
      ws_.async_close(reason, std::move(done));
      return;
    }
    bool& pending = frameType == kWSPingMessage ? pingPending_ : pongPending_;
    if (pending) return failLater(asio::error::already_started);
    pending = true;
    auto finishControl = [this, frameType, done = std::move(done)](error_code ec) {
      (frameType == kWSPingMessage ? pingPending_ : pongPending_) = false;
      done(ec);
    };
    websocket::ping_data payload(data.data(), data.size());
    if (frameType == kWSPingMessage) {
      ws_.async_ping(payload, finishControl);
    } else {
      ws_.async_pong(payload, finishControl);
    }
  }

  // On the io thread (or before it runs): pending operations fail at once.
  void closeSocket() {
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  bool isClosed() {
    MutexLock lock(mu_);
    return closed_;
  }

  // The real time at which the clock reaches `deadline` (the clock may be virtual).
  SteadyTime toSteady(Clock::TimePoint deadline) {
    auto remaining =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline - clock_.now());
    SteadyTime now = std::chrono::steady_clock::now();
    if (remaining > SteadyTime::max() - now) return SteadyTime::max();
    return now + remaining;
  }

  Error errorOf(const OpOutcome& outcome) {
    return errorOf(outcome.ec, outcome.closeCode, outcome.closeReason);
  }
  Error errorOf(const error_code& ec, uint16_t closeCode = 0, const std::string& closeReason = {}) {
    if (!ec) return {};
    if (ec == websocket::error::closed) {
      std::string text = printf_format::sprintf("websocket: close %d", closeCode);
      if (!closeReason.empty()) text += ": " + closeReason;
      return Error::New(text);
    }
    if (ec == websocket::error::message_too_big)
      return Error::New("websocket: read limit exceeded");
    if (isClosed()) return Error::New(kClosedText);
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
      return Error::New("unexpected EOF");
    }
    if (ec == asio::error::already_started) {
      return Error::New("websocket: a control frame of this type is already being written");
    }
    return Error::New(ec.message());
  }

  Clock& clock_;
  std::unique_ptr<asio::io_context> ioc_;
  TlsContextPtr tls_;             // outlives the stream that uses it
  websocket::stream<Stream> ws_;  // on the io thread once start() ran
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::atomic<std::thread::id> ioThread_{};  // set once the io thread runs

  // On the io thread only.
  std::list<asio::steady_timer> timers_;  // those of RunAt still pending
  bool ending_ = false;                   // the connection is being destroyed

  // The single reader's state; written by the io thread only while the reader waits for it.
  beast::flat_buffer buffer_;
  bool messageDone_ = true;
  bool textFrame_ = false;

  // On the io thread only.
  bool pingPending_ = false;
  bool pongPending_ = false;
  bool closeStarted_ = false;

  Mutex writeMu_;  // one data write at a time, whatever the callers do

  Mutex mu_;
  std::function<void(std::string_view)> pongHandler_ GUARDED_BY(mu_);
  std::optional<Clock::TimePoint> readDeadline_ GUARDED_BY(mu_);
  uint64_t readLimit_ GUARDED_BY(mu_) = 0;  // 0: no limit
  bool closed_ GUARDED_BY(mu_) = false;
};

// The handshakes of `conn`, then its I/O thread: the connection, or the handshake's error (and
// the peer's answer when it refused the upgrade).
template <class Conn>
WSDialResult startConnection(std::shared_ptr<Conn> conn, const Url& url, const Headers& headers,
                             ConnectDeadline deadline) {
  WSDialResult out;
  out.error = conn->handshake(url, headers, deadline, &out.response);
  if (out.error) return out;
  conn->start();
  out.conn = std::move(conn);
  return out;
}

}  // namespace wdl::net::wsbeast
