// The HTTP/1.1 server of the local interface, on Beast. One listener; each connection lives on
// one of a small pool of I/O threads (each with an event loop of its own, the connections dealt
// out in turn), and each request's handler runs on a thread of its own off those threads, so a
// handler may block (a proxied request, a script run) without holding up any other connection.
// Keep-alive, pipelining and HTTP/1.0 are served as clients expect; reading one request (header and
// body) must end within the read time-out, and an idle kept-alive connection is closed after the
// same time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "net/http.h"

namespace wdl::net {

// A request as a handler sees it. The target is the raw one from the request line: nothing is
// decoded and no dot segment is removed, so a prefix test on `path` holds for whatever routing
// follows.
struct ServerRequest {
  std::string method;      // "GET", as sent
  std::string target;      // "/wdl/env?x=1", raw
  std::string path;        // the target up to the first '?', raw
  std::string rawQuery;    // after the first '?', raw; empty without one
  std::string proto;       // "HTTP/1.1" or "HTTP/1.0"
  Headers headers;         // as received, in order
  std::string remoteAddr;  // "127.0.0.1:54321"
  // The body, read from the connection as the handler asks for it; at end at once when the
  // request has none. A body the handler leaves unread is skipped (up to 256 KiB; beyond that
  // the connection is closed after the reply). Reading past the read time-out fails.
  // REQUIRES: read only on the handler's thread, while the handler runs.
  Reader* body = nullptr;
  bool hasBody = false;  // a Content-Length above zero or a chunked body
};

// The reply under construction, as in Go's net/http. Set headers, then writeHeader (or let the
// first write do it with 200), then write the body. Small replies are gathered and sent with a
// Content-Length when the handler returns; once 4 KiB are gathered or flush() is called the
// headers go out, and from then on every write is sent at once: with the handler's own
// Content-Length when it set one, else in chunks (HTTP/1.0: plain, ending with the connection).
// A HEAD request gets the headers alone. Errors of write and flush mean that the client has gone
// (or stopped reading for the read time-out); the reply cannot be completed.
// REQUIRES: used only on the handler's thread, while the handler runs.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The headers to send; changes after the headers have gone out have no effect.
  virtual Headers& header() = 0;
  // Only the first call counts.
  virtual void writeHeader(int status) = 0;
  virtual Error write(std::string_view data) = 0;
  virtual Error flush() = 0;
};

// Handles one request; runs on a thread of its own and may block.
using HttpHandler = std::function<void(ServerRequest& request, ResponseWriter& response)>;

// Why a relayed request came back to a handler thread (see RelayPlan::resume).
struct RelayOutcome {
  Error failure;      // set: the first send failed with this error; nothing came back
  ResponsePtr reply;  // set: the upstream's reply, its body (cut at errorBodyLimit) in memory
};                    // neither: a redirect to follow; the request is to be sent anew

// A request the server's I/O threads forward to an HTTPS server themselves, without a handler
// thread, reusing their upstream connections: the plain path of a proxy. The reply is relayed to
// the caller as it arrives (headers, then body), unless it is one of those that go back to a
// handler thread through `resume`: a reply of status 400 or more, a redirect when `redirects`,
// or a send that failed.
struct RelayPlan {
  HttpRequest request;    // GET or HEAD to an https URL; Host is added from the URL
  std::string trustFile;  // CA certificates trusted with the system's; empty: the system's alone
  std::chrono::milliseconds timeout{0};  // the whole exchange, body included; zero: none
  bool redirects = false;                // redirects are followed (by `resume`)
  size_t errorBodyLimit = 1 << 20;
  // On the I/O thread, when a reply to relay has its headers in: may change them and log. Must
  // not block.
  std::function<void(const HttpRequest& sent, HttpResponse& head)> onReply;
  // On a handler thread: completes the exchange as a handler would.
  std::function<void(ServerRequest&, ResponseWriter&, const HttpRequest& sent, RelayOutcome)>
      resume;
};

// Called on an I/O thread with each request that has no body, once the authorizer has let it on
// and before any handler: a plan claims the request for relaying; nothing leaves it to the
// handler. Must not block.
using RelayPlanner = std::function<std::optional<RelayPlan>(ServerRequest& request)>;

// The answer to a request the server turns away: the status and the body.
struct Refusal {
  int status = 0;
  std::string body;
};

// Called on an I/O thread with each request, before it may be relayed or handed to the handler:
// a refusal is answered (from a handler thread, as a handler would write it) in place of either;
// nothing lets the request go on. Must not block.
using Authorizer = std::function<std::optional<Refusal>(const ServerRequest& request)>;

struct HttpServerOptions {
  // Reading one request, from waiting for its first byte to the end of its body; also the limit
  // for an idle kept-alive connection and for each write to a client that does not read.
  std::chrono::milliseconds readTimeout{60000};
  size_t ioThreads = 2;
  size_t maxHeaderBytes = 1 << 20;  // request line and headers; beyond: 431 and close
  size_t maxHandlers = 512;         // requests in handlers at once; beyond: 503 and close
  Authorizer authorize;             // empty: every request goes on
  RelayPlanner relay;               // empty: every request goes to the handler
};

// A running server. Thread-safe.
class HttpServer {
 public:
  // Listens on TCP over IPv4 at address:port (port 0: a free port) and serves until stopped.
  // Fails with the listener's error ("listen tcp4 127.0.0.1:80: permission denied").
  static Result<std::unique_ptr<HttpServer>> listen(const std::string& address, uint16_t port,
                                                    HttpHandler handler,
                                                    HttpServerOptions options = {});
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::string address() const;
  uint16_t port() const;
  // Closes the listener and every connection, waits for the handlers to return (their writes
  // fail from now on) and joins the threads. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The text of a status code as Go's http.StatusText has it ("Not Found"); empty when unknown.
std::string_view statusText(int status);

}  // namespace wdl::net
