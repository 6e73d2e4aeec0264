#include "net/http_server.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <ctime>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "base/libc.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/printf_format.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "base/thread_name.h"
#include "net/http_relay.h"
#include "os/private_handles.h"
#include "os/socket_errors.h"

namespace wdl::net {

namespace {}  // namespace

std::string httpDateNow() {
  std::time_t t = std::time(nullptr);
  const std::tm tm = utcTime(t);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

bool bodyAllowedForStatus(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

// The content type a reply without one gets, from its first bytes: HTML, other text, or binary.
std::string sniffContentType(std::string_view data) {
  std::string_view head = data.substr(0, 512);
  size_t start = head.find_first_not_of("\t\n\x0c\r ");
  std::string_view lead = start == std::string_view::npos ? "" : head.substr(start);
  for (std::string_view tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<BODY", "<SCRIPT", "<TITLE"}) {
    if (hasPrefixFoldAscii(lead, tag) && lead.size() > tag.size() &&
        (lead[tag.size()] == ' ' || lead[tag.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b)
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// Header values go out on one line whatever a handler put in them.
std::string oneLine(std::string value) {
  for (char& c : value) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return value;
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Socket = tcp::socket::rebind_executor<IoExecutor>::other;
using boost::system::error_code;
using Steady = std::chrono::steady_clock;
using Timer = asio::basic_waitable_timer<Steady, asio::wait_traits<Steady>, IoExecutor>;

// Replies up to this size wait for the handler's end, so they go out whole with their length.
constexpr size_t kGatherLimit = 4096;
// An unread request body is skipped up to this size so the connection can serve the next one.
constexpr size_t kDrainLimit = 256 * 1024;
// How long a connection closed after its reply still reads what the client sends.
constexpr std::chrono::seconds kLinger{1};
// Handler threads kept waiting for the next request, so a steady load starts no threads.
constexpr size_t kIdleHandlerThreads = 16;

// One I/O thread operation awaited by a handler thread.
struct Waiter {
  Mutex mu;
  std::condition_variable cv;
  bool done GUARDED_BY(mu) = false;
  error_code ec GUARDED_BY(mu);
  size_t bytes GUARDED_BY(mu) = 0;

  void finish(error_code e, size_t n) EXCLUDES(mu) {
    MutexLock lock(mu);
    done = true;
    ec = e;
    bytes = n;
    cv.notify_all();
  }
  std::pair<error_code, size_t> wait() EXCLUDES(mu) {
    UniqueMutexLock lock(mu);
    lock.wait(cv, [&]() REQUIRES(mu) { return done; });
    return {ec, bytes};
  }
};

// One I/O thread and what lives on it. Each connection is served by one of these from its accept
// to its close, so its handlers never run at once and need no strand.
struct IoThread {
  // One thread runs it; others (handler threads, stop) only post to it.
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // After the io_context, so its kept upstream connections close before it goes. The thread's
  // own: a kept connection is used on the thread that opened it.
  std::shared_ptr<RelayPool> relays;  // with options.relay only
};

class Connection;

}  // namespace

struct HttpServer::Impl {
  Impl(HttpHandler h, HttpServerOptions o)
      : options(o),
        handler(std::move(h)),
        io(makeIoThreads(std::max<size_t>(1, o.ioThreads), static_cast<bool>(o.relay))),
        acceptor(io.front()->ioc),
        handlers("wdl-http", o.maxHandlers, kIdleHandlerThreads) {}

  static std::vector<std::unique_ptr<IoThread>> makeIoThreads(size_t n, bool relay) {
    std::vector<std::unique_ptr<IoThread>> out;
    for (size_t i = 0; i < n; i++) {
      auto t = std::make_unique<IoThread>();
      t->work.emplace(t->ioc.get_executor());
      if (relay) t->relays = newRelayPool(t->ioc);
      out.push_back(std::move(t));
    }
    return out;
  }

  void accept();
  void closeAll();
  bool stopping() const { return stopped.load(std::memory_order_acquire); }

  const HttpServerOptions options;
  const HttpHandler handler;
  std::string address;
  uint16_t port = 0;

  // Declared before the io_contexts: connections still queued in them at their destruction
  // remove themselves from here.
  Mutex mu;
  std::map<Connection*, std::weak_ptr<Connection>> connections GUARDED_BY(mu);  // open ones
  // Set under mu, so no connection is added after closeAll has taken the list; read without it.
  std::atomic<bool> stopped{false};

  std::vector<std::unique_ptr<IoThread>> io;
  tcp::acceptor acceptor;  // on the first I/O thread
  size_t accepted = 0;     // used by the acceptor's handler only: spreads connections
  std::vector<std::thread> ioThreads;
  TaskGroup handlers;  // one task per request in a handler
};

namespace {

class Exchange;

// One client connection. Every member is used on the connection's I/O thread only, except where a
// handler thread hands an operation to that thread and waits for it (await).
class Connection : public std::enable_shared_from_this<Connection>, public RelayCaller {
 public:
  Connection(HttpServer::Impl& server, RelayPool* relays, Socket socket)
      : server_(server),
        relays_(relays),
        stream_(std::move(socket)),
        buffer_(server.options.maxHeaderBytes + 8192),
        timer_(stream_.get_executor()) {
    error_code ec;
    tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    if (!ec) remoteAddr_ = peer.address().to_string() + ":" + std::to_string(peer.port());
  }
  ~Connection() {
    MutexLock lock(server_.mu);
    server_.connections.erase(this);
  }

  void start() { readRequest(); }

  // Closes the socket on its I/O thread; operations in flight fail.
  void closeFromOutside() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  // Runs start(done) on the I/O thread and waits until it calls done(ec, bytes).
  template <class Start>
  std::pair<error_code, size_t> await(Start start) {
    auto waiter = std::make_shared<Waiter>();
    asio::post(stream_.get_executor(),
               [self = shared_from_this(), waiter, start = std::move(start)]() mutable {
                 start([conn = self.get(), waiter](error_code ec, size_t n) {
                   conn->unwatch();
                   waiter->finish(ec, n);
                 });
               });
    return waiter->wait();
  }

  // I/O thread pieces the exchange uses through await, and the relay directly.
  ClientStream& stream() override { return stream_; }
  beast::flat_buffer& buffer() { return buffer_; }
  http::request_parser<http::buffer_body>& parser() { return *parser_; }
  Steady::time_point deadline() const { return deadline_; }
  // Whether what is left of the request body is small enough to skip after the reply. Called
  // between the handler's reads, when no read is in flight.
  bool bodyCanBeSkipped() {
    if (parser_->is_done()) return true;
    if (parser_->chunked()) return false;
    auto left = parser_->content_length_remaining();
    return left && *left <= kDrainLimit;
  }
  std::chrono::milliseconds writeTimeout() const { return server_.options.readTimeout; }

  // The time-out of the client's I/O: one deadline, set as an operation starts and cleared when
  // it ends, and one timer that looks at it. The timer is armed again only when it fires before
  // the deadline or a sooner deadline comes, not for every read and write: arming an Asio timer
  // per operation cost a timerfd_settime in most requests.
  void watch(Steady::time_point deadline) {
    ioDeadline_ = deadline;
    if (deadline >= timerAt_) return;  // the timer fires first and looks again
    timerAt_ = deadline;
    timer_.expires_at(deadline);
    timer_.async_wait([weak = weak_from_this(), deadline](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->timerAt_ != deadline) return;  // replaced by a sooner one
      self->onTimer();
    });
  }
  void watchFor(std::chrono::milliseconds timeout) { watch(Steady::now() + timeout); }
  void unwatch() { ioDeadline_ = Steady::time_point::max(); }
  // The connection was closed because an operation did not end in time.
  bool timedOut() const { return timedOut_; }
  void watchWrite() override { watchFor(writeTimeout()); }
  void unwatchWrite() override { unwatch(); }

  void relayed(bool keepAlive) override {
    relayedRequest_.reset();
    continueAfterReply(keepAlive);
  }
  void abandon() override {
    relayedRequest_.reset();
    close();
  }
  void resume(HttpHandler handler) override {
    spawnHandler(std::move(relayedRequest_), relayedKeepAlive_, false, std::move(handler));
  }

  // After the reply: the next request, or the end of the connection.
  void afterReply(bool keepAlive) {
    asio::post(stream_.get_executor(),
               [self = shared_from_this(), keepAlive] { self->continueAfterReply(keepAlive); });
  }

  // Sends a whole reply and then goes on as afterReply does, without the handler's thread
  // waiting for the write: most replies are small and complete when the handler returns.
  void sendLastAndContinue(std::shared_ptr<http::response<http::string_body>> res, bool keepAlive) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), res, keepAlive] {
      self->watchFor(self->writeTimeout());
      http::async_write(self->stream_, *res, [self, res, keepAlive](error_code ec, size_t) {
        if (ec) return self->close();
        self->continueAfterReply(keepAlive);
      });
    });
  }

 private:
  void continueAfterReply(bool keepAlive) {
    if (server_.stopping()) return close();
    if (!keepAlive) return lingerClose();
    drained_ = 0;
    drainBody();
  }

  void readRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(server_.options.maxHeaderBytes));
    parser_->body_limit(boost::none);  // handlers read what they need; see ServerRequest::body
    deadline_ = Steady::now() + server_.options.readTimeout;
    watch(deadline_);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(error_code ec);

  // Skips what the handler left of the request body, then reads the next request.
  void drainBody() {
    if (parser_->is_done()) return readRequest();
    if (drained_ > kDrainLimit) return lingerClose();
    auto& body = parser_->get().body();
    body.data = scratch_;
    body.size = sizeof scratch_;
    watch(deadline_);
    http::async_read_some(
        stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
          if (ec && ec != http::error::need_buffer) return self->close();
          self->drained_ += sizeof self->scratch_ - self->parser_->get().body().size;
          self->drainBody();
        });
  }

  // Answers a request that never reaches a handler, then closes.
  void replyAndClose(int status, std::string body) {
    auto res =
        std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::connection, "close");
    res->body() = std::move(body);
    res->prepare_payload();
    watchFor(server_.options.readTimeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res](error_code ec, size_t) {
      if (ec) return self->close();
      self->lingerClose();
    });
  }

  void onTimer() {
    timerAt_ = Steady::time_point::max();
    if (ioDeadline_ == Steady::time_point::max()) return;  // armed again by the next operation
    if (Steady::now() < ioDeadline_) return watch(ioDeadline_);
    timedOut_ = true;
    close();
  }

  void close() {
    timer_.cancel();
    error_code ignored;
    stream_.socket().shutdown(Socket::shutdown_both, ignored);
    stream_.close();
  }

  // Ends a connection after a reply while the client may still be sending: closing with unread
  // bytes would reset the connection and could destroy the reply before the client reads it.
  // The rest is read and dropped for a moment first.
  void lingerClose() {
    error_code ignored;
    stream_.socket().shutdown(Socket::shutdown_send, ignored);
    watchFor(kLinger);
    discard();
  }
  void discard() {
    stream_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](error_code ec, size_t) {
                              if (ec) return self->close();
                              self->discard();
                            });
  }

  void runHandler();
  void spawnHandler(std::shared_ptr<ServerRequest> request, bool keepAlive, bool expectContinue,
                    HttpHandler handler);

  HttpServer::Impl& server_;
  RelayPool* const relays_;  // of this connection's I/O thread; null: nothing is relayed
  ClientStream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  Steady::time_point deadline_;  // for reading the current request
  Timer timer_;
  Steady::time_point timerAt_ = Steady::time_point::max();     // the timer's; max: not armed
  Steady::time_point ioDeadline_ = Steady::time_point::max();  // max: no operation watched
  bool timedOut_ = false;
  std::string remoteAddr_;
  size_t drained_ = 0;
  char scratch_[16384];
  std::shared_ptr<ServerRequest> relayedRequest_;  // while a relay answers it
  bool relayedKeepAlive_ = false;
};

// The reply to one request and the reading of its body, on the handler's thread.
class Exchange : public ResponseWriter, public Reader {
 public:
  Exchange(Connection& conn, ServerRequest& request, bool keepAlive, bool expectContinue)
      : conn_(conn),
        request_(request),
        isHead_(request.method == "HEAD"),
        http10_(request.proto == "HTTP/1.0"),
        keepAlive_(keepAlive),
        expectContinue_(expectContinue) {}

  Headers& header() override { return headers_; }

  void writeHeader(int status) override {
    if (status_ != 0) return;
    status_ = status < 100 || status > 999 ? 500 : status;
  }

  Error write(std::string_view data) override {
    if (status_ == 0) writeHeader(200);
    if (failed_) return failed_;
    if (!bodyAllowedForStatus(status_)) {
      return data.empty()
                 ? Error()
                 : Error::New("http: request method or response status code does not allow body");
    }
    if (isHead_) {
      if (!headerSent_) written_ += data.size();
      return Error();
    }
    if (!headerSent_) {
      pending_.append(data);
      if (pending_.size() <= kGatherLimit) return Error();
      if (Error err = sendHeader()) return err;
      return sendBody(takePending());
    }
    return sendBody(data);
  }

  Error flush() override {
    if (status_ == 0) writeHeader(200);
    if (failed_) return failed_;
    if (!headerSent_) {
      if (Error err = sendHeader()) return err;
      if (!pending_.empty()) return sendBody(takePending());
    }
    return Error();
  }

  // Completes the reply after the handler returned. True when the connection may serve another
  // request. A reply still wholly gathered is handed to the connection, which sends it and goes on
  // by itself (handedOver() is then true).
  bool finish() {
    if (status_ == 0) writeHeader(200);
    if (failed_) return false;
    if (!headerSent_) {
      sendLast();
      return keepAlive_;
    } else if (chunked_) {
      if (sendBuffers(http::make_chunk_last())) return false;
    } else if (declaredLength_ >= 0 && sent_ != declaredLength_ && !isHead_) {
      return false;  // the client cannot find the end of this reply
    }
    return keepAlive_;
  }

  bool handedOver() const { return handedOver_; }

  // Reader: the request body.
  Result<size_t> read(char* buf, size_t n) override {
    if (n == 0 || !request_.hasBody) return size_t{0};
    if (readError_) return readError_;
    if (expectContinue_) {
      expectContinue_ = false;
      if (!headerSent_) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (Error err = sendBuffers(asio::buffer(kContinue))) return err;
      }
    }
    auto [ec, got] = conn_.await([this, buf, n](auto done) { readSome(buf, n, std::move(done)); });
    if (ec) {
      readError_ = Error::New(conn_.timedOut() ? "i/o timeout" : ec.message());
      keepAlive_ = false;
      return readError_;
    }
    return got;
  }

 private:
  // On the I/O thread: reads body bytes into buf until at least one arrives or the body ends.
  template <class Done>
  void readSome(char* buf, size_t n, Done done) {
    auto& parser = conn_.parser();
    if (parser.is_done()) return done(error_code{}, 0);
    parser.get().body().data = buf;
    parser.get().body().size = n;
    conn_.watch(conn_.deadline());
    http::async_read_some(conn_.stream(), conn_.buffer(), parser,
                          [this, buf, n, done = std::move(done)](error_code ec, size_t) mutable {
                            auto& parser = conn_.parser();
                            size_t got = n - parser.get().body().size;
                            parser.get().body().data = nullptr;
                            if (ec == http::error::need_buffer) ec = {};
                            if (ec || got > 0 || parser.is_done()) return done(ec, got);
                            readSome(buf, n, std::move(done));
                          });
  }

  std::string takePending() {
    std::string out;
    out.swap(pending_);
    return out;
  }

  // Hands the status line, headers and the gathered body to the connection.
  void sendLast() {
    auto res = std::make_shared<http::response<http::string_body>>();
    prepareHeader(*res, true);
    handedOver_ = true;
    conn_.sendLastAndContinue(std::move(res), keepAlive_);
  }

  // Sends the status line and headers; the body follows in sendBody.
  Error sendHeader() {
    http::response<http::string_body> res;
    prepareHeader(res, false);
    auto [ec, n] = conn_.await([this, &res](auto done) {
      conn_.watchFor(conn_.writeTimeout());
      auto sr = std::make_shared<http::response_serializer<http::string_body>>(res);
      http::async_write_header(
          conn_.stream(), *sr,
          [sr, done = std::move(done)](error_code ec, size_t n) mutable { done(ec, n); });
    });
    return fail(ec);
  }

  // The status line and headers; with `final`, the gathered body too.
  void prepareHeader(http::response<http::string_body>& res, bool final) {
    headerSent_ = true;
    bool bodyAllowed = bodyAllowedForStatus(status_);
    res.version(http10_ ? 10 : 11);
    res.result(static_cast<unsigned>(status_));
    std::string_view reason = statusText(status_);
    res.reason(reason.empty() ? "status code " + std::to_string(status_) : std::string(reason));
    for (const auto& [name, value] : headers_.all()) {
      if (name.empty() || name.find_first_of("\r\n: ") != std::string::npos) continue;
      res.insert(name, oneLine(value));
    }
    if (!headers_.has("Date")) res.set(http::field::date, httpDateNow());
    std::string contentLength = headers_.get("Content-Length");
    if (!contentLength.empty()) {
      try {
        declaredLength_ = std::stoll(contentLength);
      } catch (...) {
        declaredLength_ = -1;
      }
    }
    res.erase(http::field::transfer_encoding);
    if (bodyAllowed && !headers_.has("Content-Type") && (!pending_.empty() || written_ > 0))
      res.set(http::field::content_type, sniffContentType(pending_));
    if (final) {
      size_t length = isHead_ ? written_ : pending_.size();
      if (bodyAllowed && declaredLength_ < 0 && (!isHead_ || length > 0))
        res.set(http::field::content_length, std::to_string(length));
      else if (declaredLength_ >= 0 && !isHead_ && static_cast<size_t>(declaredLength_) != length)
        keepAlive_ = false;
      if (bodyAllowed && !isHead_) res.body() = takePending();
      sent_ = static_cast<int64_t>(res.body().size());
    } else if (bodyAllowed && !isHead_ && declaredLength_ < 0) {
      if (http10_) {
        keepAlive_ = false;  // the end of the connection ends the body
      } else {
        chunked_ = true;
        res.set(http::field::transfer_encoding, "chunked");
      }
    }
    if (request_.hasBody && !conn_.bodyCanBeSkipped()) keepAlive_ = false;
    if (!keepAlive_) {
      res.set(http::field::connection, "close");
    } else if (http10_) {
      res.set(http::field::connection, "keep-alive");
    }
  }

  Error sendBody(std::string_view data) {
    if (data.empty()) return Error();
    if (declaredLength_ >= 0 && sent_ + static_cast<int64_t>(data.size()) > declaredLength_) {
      keepAlive_ = false;
      return failed_ = Error::New("http: wrote more than the declared Content-Length");
    }
    sent_ += static_cast<int64_t>(data.size());
    if (chunked_) return sendBuffers(http::make_chunk(asio::buffer(data)));
    return sendBuffers(asio::buffer(data));
  }

  template <class Buffers>
  Error sendBuffers(const Buffers& buffers) {
    auto [ec, n] = conn_.await([this, &buffers](auto done) {
      conn_.watchFor(conn_.writeTimeout());
      asio::async_write(conn_.stream(), buffers, std::move(done));
    });
    return fail(ec);
  }

  Error fail(error_code ec) {
    if (!ec) return Error();
    keepAlive_ = false;
    failed_ = Error::New(conn_.timedOut() ? "i/o timeout" : ec.message());
    return failed_;
  }

  Connection& conn_;
  ServerRequest& request_;
  const bool isHead_;
  const bool http10_;
  bool keepAlive_;
  bool expectContinue_;
  Headers headers_;
  int status_ = 0;
  bool headerSent_ = false;
  bool chunked_ = false;
  std::string pending_;  // body gathered before the headers went out
  size_t written_ = 0;   // body bytes a HEAD handler wrote (counted, never sent)
  int64_t declaredLength_ = -1;
  int64_t sent_ = 0;         // body bytes sent
  Error failed_;             // the write failure that ended the reply
  bool handedOver_ = false;  // the connection sends the reply and goes on by itself
  Error readError_;
};

void Connection::onHeader(error_code ec) {
  if (ec == http::error::header_limit)
    return replyAndClose(431, "431 Request Header Fields Too Large");
  unwatch();  // the handler or the relay runs without a read or write of the client
  if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
      ec == http::error::partial_message || ec == asio::error::operation_aborted ||
      ec == asio::error::connection_reset || ec == asio::error::eof ||
      ec == asio::error::bad_descriptor)
    return close();
  if (ec) return replyAndClose(400, "400 Bad Request");
  runHandler();
}

void Connection::runHandler() {
  auto& msg = parser_->get();
  auto request = std::make_shared<ServerRequest>();
  request->method = std::string(msg.method_string());
  request->target = std::string(msg.target());
  size_t q = request->target.find('?');
  request->path = request->target.substr(0, q);
  if (q != std::string::npos) request->rawQuery = request->target.substr(q + 1);
  request->proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& field : msg) {
    request->headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  request->remoteAddr = remoteAddr_;
  request->hasBody = !parser_->is_done();
  bool keepAlive = msg.keep_alive();
  bool expectContinue = msg.version() == 11 && request->hasBody &&
                        hasPrefixFoldAscii(msg[http::field::expect], "100-continue");
  if (msg.version() != 10 && msg.version() != 11)
    return replyAndClose(505, "505 HTTP Version Not Supported");

  if (relays_ && !request->hasBody && !server_.stopping()) {
    std::optional<RelayPlan> plan;
    try {
      plan = server_.options.relay(*request);
    } catch (const std::exception& e) {
      logf("http: panic planning %s: %s", request->remoteAddr, e.what());
      return close();
    }
    if (plan) {
      relayedRequest_ = request;
      relayedKeepAlive_ = keepAlive;
      return startRelay(*relays_, shared_from_this(), std::move(request), std::move(*plan),
                        keepAlive);
    }
  }
  spawnHandler(std::move(request), keepAlive, expectContinue, server_.handler);
}

void Connection::spawnHandler(std::shared_ptr<ServerRequest> request, bool keepAlive,
                              bool expectContinue, HttpHandler handler) {
  auto self = shared_from_this();
  bool started =
      !server_.stopping() && server_.handlers.spawn([self, request, keepAlive, expectContinue,
                                                     handler = std::move(handler)] {
        Exchange exchange(*self, *request, keepAlive, expectContinue);
        request->body = &exchange;
        bool failed = false;
        try {
          handler(*request, exchange);
        } catch (const std::exception& e) {
          // One faulty request must not take the agent down; its connection is dropped.
          logf("http: panic serving %s: %s", request->remoteAddr, e.what());
          failed = true;
        }
        request->body = nullptr;
        bool keepAlive = !failed && exchange.finish();
        if (!exchange.handedOver()) self->afterReply(keepAlive);
      });
  if (!started) replyAndClose(503, "503 Service Unavailable");
}

}  // namespace

void HttpServer::Impl::accept() {
  IoThread& next = *io[accepted++ % io.size()];
  acceptor.async_accept(next.ioc, [this, &next](error_code ec, Socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      os::makeSocketPrivate(static_cast<os::NativeSocket>(socket.native_handle()));
      // Replies go out in pieces (headers, chunks); none should wait for the peer's ack.
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto conn = std::make_shared<Connection>(*this, next.relays.get(), std::move(socket));
      bool open;
      {
        MutexLock lock(mu);
        open = !stopped;
        if (open) connections.emplace(conn.get(), conn);
      }
      if (open) asio::post(next.ioc, [conn] { conn->start(); });
    }
    // Errors such as running out of descriptors pass; the listener goes on.
    accept();
  });
}

void HttpServer::Impl::closeAll() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    MutexLock lock(mu);
    stopped = true;
    for (auto& [ptr, weak] : connections) {
      if (auto conn = weak.lock()) open.push_back(std::move(conn));
    }
  }
  asio::post(acceptor.get_executor(), [this] {
    error_code ignored;
    acceptor.close(ignored);
  });
  for (auto& conn : open) conn->closeFromOutside();
}

Result<std::unique_ptr<HttpServer>> HttpServer::listen(const std::string& address, uint16_t port,
                                                       HttpHandler handler,
                                                       HttpServerOptions options) {
  auto impl = std::make_shared<Impl>(std::move(handler), options);
  std::string where = printf_format::sprintf("listen tcp4 %s:%d: ", address, port);
  error_code ec;
  asio::ip::address_v4 ip = asio::ip::make_address_v4(address.empty() ? "0.0.0.0" : address, ec);
  if (ec) return Error::New(where + "invalid address");
  tcp::endpoint endpoint(ip, port);
  auto& acceptor = impl->acceptor;
  auto failed = [&](const char* step) {
    std::string reason = ec.category() == boost::system::system_category()
                             ? os::socketErrorText(ec.value())
                             : ec.message();
    return Error::New(where + step + ": " + reason);
  };
  if (acceptor.open(endpoint.protocol(), ec)) return failed("socket");
  os::makeSocketPrivate(static_cast<os::NativeSocket>(acceptor.native_handle()));
  if (int err = os::holdListenerAddress(static_cast<os::NativeSocket>(acceptor.native_handle()))) {
    ec = error_code(err, boost::system::system_category());
    return failed("setsockopt");
  }
  if (acceptor.bind(endpoint, ec)) return failed("bind");
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) return failed("listen");
  tcp::endpoint bound = acceptor.local_endpoint(ec);
  impl->address = bound.address().to_string();
  impl->port = bound.port();
  impl->accept();
  for (size_t i = 0; i < impl->io.size(); i++) {
    impl->ioThreads.emplace_back([t = impl->io[i].get(), i] {
      setThreadName("wdl-http-io" + std::to_string(i));
      t->ioc.run();
    });
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { stop(); }

std::string HttpServer::address() const { return impl_->address; }
uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::stop() {
  if (impl_->ioThreads.empty()) return;
  impl_->closeAll();
  impl_->handlers.joinAll();  // their writes fail on the closed sockets
  for (auto& t : impl_->io) {
    t->work.reset();
    t->ioc.stop();
  }
  for (auto& t : impl_->ioThreads) t.join();
  impl_->ioThreads.clear();
}

std::string_view statusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

}  // namespace wdl::net
