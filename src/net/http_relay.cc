#include "net/http_relay.h"

#if WDL_WS_OPENSSL

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <list>
#include <map>
#include <optional>
#include <vector>

#include "base/mutex.h"
#include "base/strings.h"
#include "net/trust_store.h"
#include "os/private_handles.h"

namespace wdl::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Socket = tcp::socket::rebind_executor<IoExecutor>::other;
using Resolver = tcp::resolver::rebind_executor<IoExecutor>::other;
using Timer = asio::steady_timer::rebind_executor<IoExecutor>::other;
using boost::system::error_code;
using Steady = std::chrono::steady_clock;

namespace {

class Relay;

// Idle upstream connections kept per host: enough for the proxy's callers at once.
constexpr size_t kMaxIdlePerHost = 64;
constexpr size_t kChunk = 32 * 1024;
constexpr uint32_t kMaxReplyHeader = 1 << 20;
constexpr size_t kTlsRecord = 16 * 1024 + 512;

// "name: value" and CR LF onto `out`, the value on one line (CR and LF become spaces), as
// oneLine does; no header goes out whose name could split the head.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  if (name.empty() || name.find_first_of("\r\n: ") != std::string_view::npos) return;
  out.append(name);
  out.append(": ");
  size_t start = out.size();
  out.append(value);
  for (size_t i = start; i < out.size(); i++) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
  out.append("\r\n");
}

// A 304 or 300 is not in the list, so it is relayed like an ordinary reply.
bool isFollowedRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// A connection to the upstream with the buffers its exchanges reuse, one after another.
struct Upstream {
  Upstream(asio::io_context& ioc, std::shared_ptr<ssl::context> c)
      : context(std::move(c)), stream(ioc, *context), chunk(new char[kChunk]) {
    // Room for a whole TLS record, so a reply's head and a small body arrive in one read.
    buffer.reserve(kTlsRecord);
  }
  std::shared_ptr<ssl::context> context;  // outlives the stream's TLS state
  ssl::stream<Socket> stream;
  beast::flat_buffer buffer;
  std::unique_ptr<char[]> chunk;  // kChunk bytes: the body as it is relayed
};

}  // namespace

class RelayPool {
 public:
  explicit RelayPool(asio::io_context& ioc) : ioc_(ioc), timer_(ioc.get_executor()) {}

  // The relays in flight with a time-out, soonest deadline first, and one timer for the soonest.
  // A relay that ends only leaves the list and the timer stays as it is, so a steady load arms
  // it about once per time-out rather than once per request. On the I/O thread only.
  using Watched = std::list<std::pair<Steady::time_point, std::weak_ptr<Relay>>>;
  Watched::iterator watch(Steady::time_point deadline, std::weak_ptr<Relay> relay) {
    auto at = watched_.end();
    while (at != watched_.begin() && std::prev(at)->first > deadline) --at;
    auto it = watched_.emplace(at, deadline, std::move(relay));
    if (deadline < timerAt_) arm(deadline);
    return it;
  }
  void unwatch(Watched::iterator it) { watched_.erase(it); }

  asio::io_context& ioc() { return ioc_; }

  // The connection kept last, or none. It may have been closed by the server meanwhile: a relay
  // that gets nothing back on a kept connection sends once more on a new one, which costs less
  // than looking at every kept connection before its use.
  std::unique_ptr<Upstream> take(const std::string& key) {
    MutexLock lock(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    std::unique_ptr<Upstream> u = std::move(it->second.back());
    it->second.pop_back();
    return u;
  }

  void give(const std::string& key, std::unique_ptr<Upstream> u) {
    MutexLock lock(mu_);
    auto& list = idle_[key];
    // When the list is full the connection is not stored, and its destruction closes it.
    if (list.size() < kMaxIdlePerHost) list.push_back(std::move(u));
  }

  // The TLS context for a trust file (trusted with the system's certificates), made once.
  Result<std::shared_ptr<ssl::context>> context(const std::string& trustFile) {
    // The lock is held while the certificates load, so two relays asking for the same file at once
    // do not both build a context. A failure is not remembered, and the next call tries again.
    MutexLock lock(mu_);
    auto it = contexts_.find(trustFile);
    if (it != contexts_.end()) return it->second;
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    ctx->set_verify_mode(ssl::verify_peer, ec);
    if (ec) return Error::New("cannot set up TLS: " + ec.message());
    if (Error err = useSharedTrustStore(ctx->native_handle(), trustFile); !err.ok()) {
      return Error::New("cannot load the trusted certificates of " + trustFile + ": " +
                        err.message());
    }
    contexts_.emplace(trustFile, ctx);
    return ctx;
  }

 private:
  void arm(Steady::time_point at) {
    timerAt_ = at;
    timer_.expires_at(at);
    timer_.async_wait([this, at](error_code ec) {
      if (ec || timerAt_ != at) return;  // replaced by a sooner deadline
      expire();
    });
  }
  void expire();

  asio::io_context& ioc_;
  Timer timer_;
  Steady::time_point timerAt_ = Steady::time_point::max();  // max: not armed
  Watched watched_;
  Mutex mu_;  // guards the two maps
  std::map<std::string, std::vector<std::unique_ptr<Upstream>>> idle_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<ssl::context>> contexts_ GUARDED_BY(mu_);
};

std::shared_ptr<RelayPool> newRelayPool(asio::io_context& ioc) {
  return std::make_shared<RelayPool>(ioc);
}

namespace {

// One relayed exchange. Every handler runs on the caller's I/O thread, the only one that runs
// the caller's and the upstream's operations.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(RelayPool& pool, std::shared_ptr<RelayCaller> caller,
        std::shared_ptr<ServerRequest> request, RelayPlan&& plan, bool keepAlive)
      : pool_(pool),
        caller_(std::move(caller)),
        request_(std::move(request)),
        plan_(std::move(plan)),
        clientKeepAlive_(keepAlive),
        http10_(request_->proto == "HTTP/1.0"),
        isHead_(plan_.request.method == "HEAD") {
    const Url& url = plan_.request.url;
    hostname_ = url.hostname();
    port_ = url.port().empty() ? "443" : url.port();
    key_ = hostname_ + ":" + port_ + "|" + plan_.trustFile;
  }

  void start() {
    if (plan_.timeout.count() > 0) {
      watch_ = pool_.watch(Steady::now() + plan_.timeout, weak_from_this());
      watched_ = true;
    }
    requestText_ = requestHead();
    upstream_ = pool_.take(key_);
    reused_ = upstream_ != nullptr;
    if (reused_) return send();
    open();
  }

  // The time-out has come: the pool has taken the relay off its list.
  void timeOut() {
    watched_ = false;
    if (finished_) return;
    timedOut_ = true;
    if (upstream_) {
      error_code ignored;
      upstream_->stream.next_layer().close(ignored);
    }
    if (resolver_) resolver_->cancel();
  }

 private:
  std::string requestHead() const {
    const HttpRequest& r = plan_.request;
    std::string host = r.url.host;
    if (host.ends_with(":443")) host.resize(host.size() - 4);
    std::string out;
    out.reserve(512);
    out.append(r.method).append(" ").append(r.url.requestUri()).append(" HTTP/1.1\r\nHost: ");
    out.append(host).append("\r\n");
    for (const auto& [name, value] : r.headers.all()) appendField(out, name, value);
    out.append("\r\n");
    return out;
  }

  void open() {
    Result<std::shared_ptr<ssl::context>> ctx = pool_.context(plan_.trustFile);
    if (!ctx.ok()) return failed(ctx.error().message());
    upstream_ = std::make_unique<Upstream>(pool_.ioc(), *ctx);
    if (!resolver_) resolver_.emplace(pool_.ioc());
    resolver_->async_resolve(
        hostname_, port_, [self = shared_from_this()](error_code ec, Resolver::results_type found) {
          if (ec) return self->failed(ec);
          asio::async_connect(self->upstream_->stream.next_layer(), found,
                              [self](error_code ec, const tcp::endpoint&) {
                                if (ec) return self->failed(ec);
                                os::makeSocketPrivate(static_cast<os::NativeSocket>(
                                    self->upstream_->stream.next_layer().native_handle()));
                                self->handshake();
                              });
        });
  }

  void handshake() {
    auto& s = upstream_->stream;
    error_code ignored;
    s.next_layer().set_option(tcp::no_delay(true), ignored);
    error_code notAnAddress;
    (void)asio::ip::make_address(hostname_, notAnAddress);  // only the error code is wanted
    // A name goes out for the server to choose its certificate; an address does not.
    if (notAnAddress) SSL_set_tlsext_host_name(s.native_handle(), hostname_.c_str());
    s.set_verify_callback(ssl::host_name_verification(hostname_), ignored);
    s.async_handshake(ssl::stream_base::client, [self = shared_from_this()](error_code ec) {
      if (ec) return self->failed(ec);
      self->send();
    });
  }

  void send() {
    asio::async_write(upstream_->stream, asio::buffer(requestText_),
                      [self = shared_from_this()](error_code ec, size_t) {
                        if (ec) return self->failed(ec);
                        self->readHead();
                      });
  }

  void readHead() {
    parser_.emplace();
    parser_->header_limit(kMaxReplyHeader);
    parser_->body_limit(boost::none);
    parser_->skip(isHead_);
    http::async_read_header(upstream_->stream, upstream_->buffer, *parser_,
                            [self = shared_from_this()](error_code ec, size_t) {
                              if (ec) return self->failed(ec);
                              self->onHead();
                            });
  }

  // The send failed before a reply came. A kept connection the server has closed meanwhile is
  // no failure of the request: it is sent once more on a new connection.
  void failed(error_code ec) {
    // True when the failure came before the reply was being read, or before its first byte was
    // parsed. After that the server has begun to answer and the request is not repeated.
    bool nothingCame = !parser_ || !parser_->got_some();
    if (reused_ && nothingCame && !timedOut_ && ec != asio::error::operation_aborted) {
      // Clearing the flag limits this to one retry, since a failure on the new connection falls
      // through to the error.
      reused_ = false;
      parser_.reset();
      upstream_.reset();
      return open();
    }
    failed(timedOut_ ? std::string("i/o timeout") : ec.message());
  }

  void failed(const std::string& reason) {
    // The connection is dropped, not returned to the pool, as its state after a failure is
    // unknown.
    upstream_.reset();
    std::string text =
        methodOp(plan_.request.method) + " \"" + plan_.request.url.toString() + "\": " + reason;
    RelayOutcome outcome;
    outcome.failure = timedOut_ ? Error::TimedOut(std::move(text)) : Error::New(std::move(text));
    resume(std::move(outcome));
  }

  // Ends the relay and hands the exchange to the plan's handler. An outcome with neither reply nor
  // failure stands for an interim reply or a redirect. plan_ is moved away here, so nothing may
  // read it afterwards.
  void resume(RelayOutcome outcome) {
    finish();
    auto plan = std::make_shared<RelayPlan>(std::move(plan_));
    // The outcome owns its reply through a unique_ptr and cannot be copied; holding it by
    // shared_ptr keeps the lambda copyable.
    auto shared = std::make_shared<RelayOutcome>(std::move(outcome));
    caller_->resume([plan, shared](ServerRequest& req, ResponseWriter& w) {
      plan->resume(req, w, plan->request, std::move(*shared));
    });
  }

  void finish() {
    finished_ = true;
    if (watched_) pool_.unwatch(watch_);
    watched_ = false;
  }

  HttpResponse replyHead() const {
    const auto& msg = parser_->get();
    HttpResponse head;
    head.statusCode = msg.result_int();
    head.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    // Gives "404 Not Found", or just "404" when the server sent no reason phrase.
    head.status = std::to_string(head.statusCode);
    if (!msg.reason().empty()) head.status += " " + std::string(msg.reason());
    for (const auto& field : msg)
      head.headers.add(std::string(field.name_string()), std::string(field.value()));
    return head;
  }

  // Chooses the path before anything has been written to the caller, so the whole exchange can
  // still be handed over. A redirect code without a Location header is relayed as it is.
  void onHead() {
    int code = parser_->get().result_int();
    bool interim = code >= 100 && code < 200;
    bool redirect = plan_.redirects && isFollowedRedirect(code) &&
                    !parser_->get()[http::field::location].empty();
    if (interim || redirect) {
      // The rest of this reply is unread, so the connection cannot serve another request.
      upstream_.reset();
      return resume(RelayOutcome{});
    }
    if (code >= 400) return readErrorBody();
    HttpResponse head = replyHead();
    // Runs before the head is written, so header changes made here reach the caller. The status
    // line is built from the upstream's code instead.
    if (plan_.onReply) plan_.onReply(plan_.request, head);
    headers_ = std::move(head.headers);
    status_ = code;
    readChunk([self = shared_from_this()](size_t n) { self->sendFirst(n); });
  }

  // A reply that goes back to a handler thread: its body is read, up to the limit, first.
  void readErrorBody() {
    readChunk([self = shared_from_this()](size_t n) {
      self->errorBody_.append(self->upstream_->chunk.get(), n);
      if (self->parser_->is_done() || self->errorBody_.size() > self->plan_.errorBodyLimit) {
        if (!self->parser_->is_done()) self->upstream_.reset();
        RelayOutcome outcome;
        outcome.reply = std::make_unique<HttpResponse>(self->replyHead());
        outcome.reply->body = std::make_unique<StringReader>(std::move(self->errorBody_));
        self->keepUpstream();
        return self->resume(std::move(outcome));
      }
      self->readErrorBody();
    });
  }

  // Reads body bytes into the upstream's chunk until some arrive or the body ends; then
  // done(count).
  template <class Done>
  void readChunk(Done done) {
    if (parser_->is_done()) return done(0);
    auto& body = parser_->get().body();
    body.data = upstream_->chunk.get();
    body.size = kChunk;
    http::async_read_some(
        upstream_->stream, upstream_->buffer, *parser_,
        [self = shared_from_this(), done = std::move(done)](error_code ec, size_t) mutable {
          size_t got = kChunk - self->parser_->get().body().size;
          self->parser_->get().body().data = nullptr;
          if (ec == http::error::need_buffer) ec = {};
          if (ec) return self->brokenUpstream();
          if (got > 0 || self->parser_->is_done()) return done(got);
          self->readChunk(std::move(done));
        });
  }

  // The reply's head and its first bytes go out together.
  void sendFirst(size_t n) {
    bool bodyAllowed = bodyAllowedForStatus(status_) && !isHead_;
    std::string_view first(upstream_->chunk.get(), n);
    std::string_view reason = statusText(status_);
    out_.clear();
    out_.reserve(1024 + n);
    out_.append(http10_ ? "HTTP/1.0 " : "HTTP/1.1 ").append(std::to_string(status_)).append(" ");
    if (reason.empty()) {
      out_.append("status code ").append(std::to_string(status_));
    } else {
      out_.append(reason);
    }
    out_.append("\r\n");
    for (const auto& [name, value] : headers_.all()) {
      if (equalFoldAscii(name, "Transfer-Encoding")) continue;
      appendField(out_, name, value);
    }
    if (!headers_.has("Date")) out_ += "Date: " + httpDateNow() + "\r\n";
    if (bodyAllowedForStatus(status_) && !headers_.has("Content-Type") && n > 0)
      out_ += "Content-Type: " + sniffContentType(first) + "\r\n";
    keepAlive_ = clientKeepAlive_;
    std::string length = headers_.get("Content-Length");
    if (!length.empty()) {
      // The upstream's length frames the body as it is.
    } else if (bodyAllowed && n == 0 && parser_->is_done()) {
      out_ += "Content-Length: 0\r\n";
    } else if (bodyAllowed) {
      if (http10_) {
        keepAlive_ = false;  // the end of the connection ends the body
      } else {
        chunked_ = true;
        out_ += "Transfer-Encoding: chunked\r\n";
      }
    }
    if (!keepAlive_) {
      out_ += "Connection: close\r\n";
    } else if (http10_) {
      out_ += "Connection: keep-alive\r\n";
    }
    out_ += "\r\n";
    if (bodyAllowed) appendBody(first);
    write();
  }

  void appendBody(std::string_view data) {
    // A full piece of 32768 bytes goes out as "8000", the data and a line break. Empty data must
    // not be framed this way, because a chunk of size 0 ends the body.
    if (chunked_ && !data.empty()) {
      char size[24];
      int k = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      out_.append(size, static_cast<size_t>(k));
      out_.append(data);
      out_ += "\r\n";
    } else {
      out_.append(data);
    }
    // The end marker joins the last data in the same write when the parser is already done;
    // otherwise a later call with empty data adds it.
    if (chunked_ && parser_->is_done()) out_ += "0\r\n\r\n";
  }

  void write() {
    auto& client = caller_->stream();
    caller_->watchWrite();
    asio::async_write(client, asio::buffer(out_),
                      [self = shared_from_this()](error_code ec, size_t) {
                        self->caller_->unwatchWrite();
                        if (ec) {
                          self->finish();
                          self->upstream_.reset();
                          return self->caller_->abandon();
                        }
                        self->next();
                      });
  }

  void next() {
    bool bodyAllowed = bodyAllowedForStatus(status_) && !isHead_;
    if (!bodyAllowed || parser_->is_done()) {
      finish();
      keepUpstream();
      return caller_->relayed(keepAlive_);
    }
    readChunk([self = shared_from_this()](size_t n) {
      self->out_.clear();
      self->appendBody(std::string_view(self->upstream_->chunk.get(), n));
      self->write();
    });
  }

  // The upstream failed in the middle of a body: the caller cannot get the whole reply.
  void brokenUpstream() {
    // For a chunked body no end marker has been written at this point, so the caller can tell that
    // the reply was cut short.
    finish();
    upstream_.reset();
    caller_->abandon();
  }

  void keepUpstream() {
    // Reuse needs the message read to its end, so that the next reply starts cleanly, and a
    // version and Connection header that allow it. Otherwise the reset below closes the
    // connection.
    if (upstream_ && parser_->is_done() && parser_->keep_alive())
      pool_.give(key_, std::move(upstream_));
    upstream_.reset();
  }

  RelayPool& pool_;
  const std::shared_ptr<RelayCaller> caller_;
  const std::shared_ptr<ServerRequest> request_;  // alive for the caller's whole exchange
  RelayPlan plan_;
  const bool clientKeepAlive_;
  const bool http10_;
  const bool isHead_;
  std::optional<Resolver> resolver_;    // while a new connection is opened
  RelayPool::Watched::iterator watch_;  // while watched_
  bool watched_ = false;
  std::string hostname_, port_, key_;
  std::string requestText_;
  std::unique_ptr<Upstream> upstream_;
  bool reused_ = false;
  bool timedOut_ = false;
  bool finished_ = false;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  Headers headers_;  // of the reply to relay, as onReply left them
  int status_ = 0;
  bool chunked_ = false;
  bool keepAlive_ = false;
  std::string errorBody_;
  std::string out_;  // what goes to the caller next
};

}  // namespace

void RelayPool::expire() {
  timerAt_ = Steady::time_point::max();
  Steady::time_point now = Steady::now();
  while (!watched_.empty() && watched_.front().first <= now) {
    std::shared_ptr<Relay> relay = watched_.front().second.lock();
    watched_.pop_front();
    if (relay) relay->timeOut();
  }
  if (!watched_.empty()) arm(watched_.front().first);
}

void startRelay(RelayPool& pool, std::shared_ptr<RelayCaller> caller,
                std::shared_ptr<ServerRequest> request, RelayPlan&& plan, bool keepAlive) {
  std::make_shared<Relay>(pool, std::move(caller), std::move(request), std::move(plan), keepAlive)
      ->start();
}

}  // namespace wdl::net

#else  // a build without OpenSSL relays nothing: every request goes to its handler

namespace wdl::net {

class RelayPool {};

// A null pool tells the caller that relaying is unavailable; it has to be checked before it is
// dereferenced for startRelay().
std::shared_ptr<RelayPool> newRelayPool(boost::asio::io_context&) { return nullptr; }

void startRelay(RelayPool&, std::shared_ptr<RelayCaller>, std::shared_ptr<ServerRequest>,
                RelayPlan&&, bool) {}

}  // namespace wdl::net

#endif
