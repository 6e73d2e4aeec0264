/*
 * Binds a listening socket, deals accepted connections out over a set of event loops and takes it
 * all down again in a fixed order; the reply texts and header helpers at the end are shared with
 * the relay. Listening queues the first accept before any loop runs, and from then on accepts
 * chain themselves on the first loop. A connection is registered under a mutex and then started on
 * its own loop. Shutdown sets a flag under that same mutex, so a socket accepted meanwhile is
 * either closed with the others or never started.
 */
#include "net/http_server.h"

#include <boost/asio/post.hpp>
#include <ctime>

#include "base/libc.h"
#include "base/printf_format.h"
#include "base/strings.h"
#include "base/thread_name.h"
#include "net/http_relay.h"
#include "net/http_server_connection.h"
#include "net/http_server_impl.h"
#include "os/private_handles.h"
#include "os/socket_errors.h"

namespace wdl::net {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Handler threads kept waiting for the next request, so a steady load starts no threads.
constexpr size_t kIdleHandlerThreads = 16;

// The loops sit behind unique_ptr because an io_context cannot be moved and the threads and
// connections keep its address.
std::vector<std::unique_ptr<HttpServer::Impl::IoThread>> makeIoThreads(size_t n, bool relay) {
  std::vector<std::unique_ptr<HttpServer::Impl::IoThread>> out;
  for (size_t i = 0; i < n; i++) {
    auto t = std::make_unique<HttpServer::Impl::IoThread>();
    // The work guard keeps run() from returning while a loop has no operation pending, as one
    // without connections would.
    t->work.emplace(t->ioc.get_executor());
    if (relay) t->relays = newRelayPool(t->ioc);
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

// At least one loop is made even when ioThreads is 0: the acceptor is built on the first one, and
// accept() takes a remainder by their number.
HttpServer::Impl::Impl(HttpHandler h, HttpServerOptions o)
    : options(o),
      handler(std::move(h)),
      io(makeIoThreads(std::max<size_t>(1, o.ioThreads), static_cast<bool>(o.relay))),
      acceptor(io.front()->ioc),
      handlers("wdl-http", o.maxHandlers, kIdleHandlerThreads) {}

Result<std::unique_ptr<HttpServer>> HttpServer::listen(const std::string& address, uint16_t port,
                                                       HttpHandler handler,
                                                       HttpServerOptions options) {
  auto impl = std::make_shared<Impl>(std::move(handler), options);
  std::string where = printf_format::sprintf("listen tcp4 %s:%d: ", address, port);
  error_code ec;
  // An empty address listens on every IPv4 interface. Only dotted addresses parse, so a name such
  // as "localhost" ends in "invalid address".
  asio::ip::address_v4 ip = asio::ip::make_address_v4(address.empty() ? "0.0.0.0" : address, ec);
  if (ec) return Error::New(where + "invalid address");
  tcp::endpoint endpoint(ip, port);
  auto& acceptor = impl->acceptor;
  // Reads `ec` by reference when called, so a step that reports its error in another way has to
  // store it there first.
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
  // Asking the socket gives the port the system chose when `port` was 0.
  tcp::endpoint bound = acceptor.local_endpoint(ec);
  impl->address = bound.address().to_string();
  impl->port = bound.port();
  // No loop runs yet, so this thread may touch the acceptor; once the threads start, it belongs to
  // the first loop.
  impl->accept();
  for (size_t i = 0; i < impl->io.size(); i++) {
    impl->ioThreads.emplace_back([t = impl->io[i].get(), i] {
      setThreadName("wdl-http-io" + std::to_string(i));
      t->ioc.run();
    });
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

void HttpServer::Impl::accept() {
  // With two loops the sockets go to 0, 1, 0, 1; a failed accept uses up its turn too.
  IoThread& next = *io[accepted++ % io.size()];
  acceptor.async_accept(next.ioc, [this, &next](error_code ec, httpserver::Socket socket) {
    // A completion may already have been queued with success when the acceptor was closed, hence
    // the second test; returning here ends the chain.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      os::makeSocketPrivate(static_cast<os::NativeSocket>(socket.native_handle()));
      // Replies go out in pieces (headers, chunks); none should wait for the peer's ack.
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto conn =
          std::make_shared<httpserver::Connection>(*this, next.relays.get(), std::move(socket));
      bool open;
      {
        MutexLock lock(mu);
        // Test and insertion share one lock with closeAll(), otherwise a connection could slip in
        // after its sweep and stay open.
        open = !stopped;
        if (open) connections.emplace(conn.get(), conn);
      }
      // This handler runs on the acceptor's loop, so the start is posted to the loop that owns the
      // socket.
      if (open) asio::post(next.ioc, [conn] { conn->start(); });
    }
    // Errors such as running out of descriptors pass; the listener goes on.
    accept();
  });
}

void HttpServer::Impl::closeAll() {
  std::vector<std::shared_ptr<httpserver::Connection>> open;
  {
    MutexLock lock(mu);
    stopped = true;
    for (auto& [ptr, weak] : connections) {
      // The strong reference keeps the connection alive until it is closed below, after the lock
      // is released.
      if (auto conn = weak.lock()) open.push_back(std::move(conn));
    }
  }
  // An acceptor is not safe to use from two threads at once, so the close is posted to its own
  // loop.
  asio::post(acceptor.get_executor(), [this] {
    error_code ignored;
    acceptor.close(ignored);
  });
  for (auto& conn : open) conn->closeFromOutside();
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { stop(); }

std::string HttpServer::address() const { return impl_->address; }
uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::stop() {
  // No threads left means an earlier call did the work; the destructor relies on this. The call
  // must not come from a handler or I/O thread, since it joins them.
  if (impl_->ioThreads.empty()) return;
  impl_->closeAll();
  impl_->handlers.joinAll();  // their writes fail on the closed sockets
  for (auto& t : impl_->io) {
    t->work.reset();
    // Dropping the guard alone would leave run() waiting for pending operations; stop() makes it
    // return without them.
    t->ioc.stop();
  }
  for (auto& t : impl_->ioThreads) t.join();
  impl_->ioThreads.clear();
}

// ---- the replies' texts and headers ------------------------------------------------------------

std::string httpDateNow() {
  std::time_t t = std::time(nullptr);
  const std::tm tm = utcTime(t);
  char buf[64];
  // The day and month names follow the C locale setting, and HTTP wants the English ones. The
  // result has 29 characters, well within the buffer.
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

bool bodyAllowedForStatus(int status) {
  // HTTP ends these replies at the blank line after the headers; a client would take any body
  // bytes for the start of the next reply.
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

// The content type a reply without one gets, from its first bytes: HTML, other text, or binary.
std::string sniffContentType(std::string_view data) {
  std::string_view head = data.substr(0, 512);
  size_t start = head.find_first_not_of("\t\n\x0c\r ");
  std::string_view lead = start == std::string_view::npos ? "" : head.substr(start);
  for (std::string_view tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<BODY", "<SCRIPT", "<TITLE"}) {
    // The tag must be followed by a space or '>', so "<header>" does not pass for "<HEAD", and
    // data that stops right after "<html" counts as text.
    if (hasPrefixFoldAscii(lead, tag) && lead.size() > tag.size() &&
        (lead[tag.size()] == ' ' || lead[tag.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  // Unsigned, so the bytes of UTF-8 text, 0x80 and up, do not compare as negative and stay text.
  // Empty data falls through to text as well.
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b)
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// Header values go out on one line whatever a handler put in them.
std::string oneLine(std::string value) {
  // Replacing one for one keeps the length: "a\r\nb" becomes "a", two spaces, "b". Left in, the
  // break would make "b" a header line of its own.
  for (char& c : value) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return value;
}

// The views point at string literals and stay valid for the whole run.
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
      // The relay tests for this empty text and writes "status code 418" for a 418 instead.
      return "";
  }
}

}  // namespace wdl::net
