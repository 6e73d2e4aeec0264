#include "net/http_server_connection.h"

#include <boost/asio/write.hpp>
#include <exception>

#include "base/log.h"
#include "base/strings.h"
#include "net/http_server_exchange.h"
#include "net/http_server_impl.h"

namespace wdl::net::httpserver {

namespace {

// An unread request body is skipped up to this size so the connection can serve the next one.
constexpr size_t kDrainLimit = 256 * 1024;
// How long a connection closed after its reply still reads what the client sends.
constexpr std::chrono::seconds kLinger{1};

}  // namespace

Connection::Connection(HttpServer::Impl& server, RelayPool* relays, Socket socket)
    : server_(server),
      relays_(relays),
      stream_(std::move(socket)),
      buffer_(server.options.maxHeaderBytes + 8192),
      timer_(stream_.get_executor()) {
  error_code ec;
  tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
  if (!ec) remoteAddr_ = peer.address().to_string() + ":" + std::to_string(peer.port());
}

Connection::~Connection() {
  MutexLock lock(server_.mu);
  server_.connections.erase(this);
}

void Connection::start() { readRequest(); }

void Connection::closeFromOutside() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
}

// ---- one request: its header, then the relay or a handler -------------------------------------

void Connection::readRequest() {
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(server_.options.maxHeaderBytes));
  parser_->body_limit(boost::none);  // handlers read what they need; see ServerRequest::body
  deadline_ = Steady::now() + server_.options.readTimeout;
  watch(deadline_);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](error_code ec, size_t) { self->onHeader(ec); });
}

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

  // The request's way: refused, relayed, or to the handler.
  std::optional<Refusal> refusal;
  std::optional<RelayPlan> plan;
  try {
    if (server_.options.authorize) refusal = server_.options.authorize(*request);
    if (!refusal && relays_ && !request->hasBody && !server_.stopping())
      plan = server_.options.relay(*request);
  } catch (const std::exception& e) {
    logf("http: panic planning %s: %s", request->remoteAddr, e.what());
    return close();
  }
  if (refusal) {
    return spawnHandler(std::move(request), keepAlive, expectContinue,
                        [refusal = std::move(*refusal)](ServerRequest&, ResponseWriter& w) {
                          w.writeHeader(refusal.status);
                          (void)w.write(refusal.body);  // a caller that has gone needs no answer
                        });
  }
  if (plan) {
    relayedRequest_ = request;
    relayedKeepAlive_ = keepAlive;
    return startRelay(*relays_, shared_from_this(), std::move(request), std::move(*plan),
                      keepAlive);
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

bool Connection::bodyCanBeSkipped() {
  if (parser_->is_done()) return true;
  if (parser_->chunked()) return false;
  auto left = parser_->content_length_remaining();
  return left && *left <= kDrainLimit;
}

std::chrono::milliseconds Connection::writeTimeout() const { return server_.options.readTimeout; }

// ---- the relay's ends --------------------------------------------------------------------------

void Connection::relayed(bool keepAlive) {
  relayedRequest_.reset();
  continueAfterReply(keepAlive);
}

void Connection::abandon() {
  relayedRequest_.reset();
  close();
}

void Connection::resume(HttpHandler handler) {
  spawnHandler(std::move(relayedRequest_), relayedKeepAlive_, false, std::move(handler));
}

// ---- after the reply: the next request, or the end ----------------------------------------------

void Connection::afterReply(bool keepAlive) {
  asio::post(stream_.get_executor(),
             [self = shared_from_this(), keepAlive] { self->continueAfterReply(keepAlive); });
}

void Connection::sendLastAndContinue(std::shared_ptr<http::response<http::string_body>> res,
                                     bool keepAlive) {
  asio::post(stream_.get_executor(), [self = shared_from_this(), res, keepAlive] {
    self->watchFor(self->writeTimeout());
    http::async_write(self->stream_, *res, [self, res, keepAlive](error_code ec, size_t) {
      if (ec) return self->close();
      self->continueAfterReply(keepAlive);
    });
  });
}

void Connection::continueAfterReply(bool keepAlive) {
  if (server_.stopping()) return close();
  if (!keepAlive) return lingerClose();
  drained_ = 0;
  drainBody();
}

// Skips what the handler left of the request body, then reads the next request.
void Connection::drainBody() {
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

// ---- the end of the connection -----------------------------------------------------------------

// Answers a request that never reaches a handler, then closes.
void Connection::replyAndClose(int status, std::string body) {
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

// Ends a connection after a reply while the client may still be sending: closing with unread
// bytes would reset the connection and could destroy the reply before the client reads it.
// The rest is read and dropped for a moment first.
void Connection::lingerClose() {
  error_code ignored;
  stream_.socket().shutdown(Socket::shutdown_send, ignored);
  watchFor(kLinger);
  discard();
}

void Connection::discard() {
  stream_.async_read_some(asio::buffer(scratch_),
                          [self = shared_from_this()](error_code ec, size_t) {
                            if (ec) return self->close();
                            self->discard();
                          });
}

void Connection::close() {
  timer_.cancel();
  error_code ignored;
  stream_.socket().shutdown(Socket::shutdown_both, ignored);
  stream_.close();
}

// ---- time-outs ---------------------------------------------------------------------------------

// The timer is armed again only when it fires before the deadline or a sooner deadline comes,
// not for every read and write: arming an Asio timer per operation cost a timerfd_settime in
// most requests.
void Connection::watch(Steady::time_point deadline) {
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

void Connection::onTimer() {
  timerAt_ = Steady::time_point::max();
  if (ioDeadline_ == Steady::time_point::max()) return;  // armed again by the next operation
  if (Steady::now() < ioDeadline_) return watch(ioDeadline_);
  timedOut_ = true;
  close();
}

}  // namespace wdl::net::httpserver
