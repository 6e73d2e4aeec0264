#include "pxclient/local_proxy.h"

#include <array>
#include <limits>
#include <optional>

#include "base/printf_format.h"
#include "base/strings.h"
#include "os/crypto.h"
#include "pxclient/http.h"

namespace wdl::pxclient {

namespace {

using namespace std::chrono_literals;

// Removed from forwarded requests and from relayed responses. The last three carry the caller's
// and the platform's credentials, which must not cross the proxy.
constexpr std::array<std::string_view, 11> kHopHeaders = {
    "Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailers",   "Transfer-Encoding",  "Upgrade",
    "Cookie",     "Set-Cookie", "Authorization"};

// Counts all sends, the first included. With kRetryPause between them, a host that stays
// unreachable costs 6 pauses, 18 seconds, on top of the time of the sends.
constexpr int kMaxSends = 7;
constexpr auto kRetryPause = 3s;
constexpr auto kStartWait = 500ms;
constexpr size_t kCopyChunk = 32 * 1024;

void removeHopHeaders(net::Headers& headers) {
  for (std::string_view name : kHopHeaders) headers.remove(name);
}

// Equal texts, in a time that does not depend on where they differ.
bool secretMatches(const std::string& given, const std::string& secret) {
  return os::constantTimeEqual(given, secret);
}

// Gives 24 hex digits from 12 random bytes, or the error of the random source, on which start
// gives up.
Result<std::string> newSecret() {
  Result<std::string> bytes = os::randomBytes(12);
  if (!bytes.ok()) return bytes.error();
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (char c : *bytes) {
    // A plain char may be signed, and a negative value would index outside kHex. The byte 0xa7
    // yields "a" and then "7".
    auto b = static_cast<unsigned char>(c);
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}

// "host" of "host:port" (IPv6 brackets dropped); nothing when it does not split.
std::optional<std::string> remoteHost(const std::string& remoteAddr) {
  // The last colon is the one before the port, also for IPv6: "[::1]:5000" splits into "[::1]" and
  // "5000", and the host becomes "::1".
  size_t colon = remoteAddr.rfind(':');
  if (colon == std::string::npos || colon + 1 == remoteAddr.size()) return std::nullopt;
  std::string host = remoteAddr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

// log_ and clock_ are bound from deps_, because deps has been moved from by then; deps_ must
// therefore be declared before them. Null pointers select the process-wide log and the system
// clock.
LocalProxy::LocalProxy(LocalProxyDeps deps)
    : deps_(std::move(deps)),
      log_(deps_.log ? *deps_.log : stdLog()),
      clock_(deps_.clock ? *deps_.clock : systemClock()) {}

LocalProxy::~LocalProxy() { stop(); }

void LocalProxy::stop() {
  if (server_) server_->stop();
}

ProxyAddress LocalProxy::start(const std::string& address, int port,
                               net::HttpHandler extraHandler) {
  extraHandler_ = std::move(extraHandler);
  Result<std::string> secret = newSecret();
  if (!secret.ok()) {
    log_.printf("Cannot create secret for HTTP proxy: %s\n", secret.error());
    return {};
  }
  secret_ = *secret;
  // The listener is opened once and kept, so no other program can take the port between a
  // trial and the real listener.
  net::HttpServerOptions options;
  options.readTimeout = 60s;
  options.relay = [this](net::ServerRequest& req) { return planRelay(req); };
  auto handler = [this](net::ServerRequest& req, net::ResponseWriter& w) { ServeHTTP(req, w); };
  auto server = net::HttpServer::listen(address, static_cast<uint16_t>(port), handler, options);
  // Port 0 lets the system pick a free port when the wanted one cannot be opened. Callers must
  // therefore use the port in the returned address, not the one they asked for.
  if (!server.ok()) server = net::HttpServer::listen(address, 0, handler, options);
  if (!server.ok()) {
    log_.printf("Error creating temp listener for proxy: %s", server.error());
    secret_.clear();
    return {};
  }
  server_ = std::move(server).value();
  // Holds the caller back for half a second, as measured by clock_, before the address is
  // returned.
  clock_.sleep(kStartWait);
  log_.printf("Started proxy server on %s:%d\n", server_->address(), server_->port());
  return {server_->address(), server_->port(), secret_};
}

void LocalProxy::ServeHTTP(net::ServerRequest& request, net::ResponseWriter& response) {
  const std::string& path = request.path;
  if (!path.starts_with(kCollectdPrefix)) {
    std::string given = request.headers.get(kSecretHeader);
    if (given.empty()) {
      response.writeHeader(401);
      const std::string missing = printf_format::sprintf("%s is missing\n", kSecretHeader);
      (void)response.write(missing);  // a caller that has gone needs no answer
      return;
    }
    if (!secretMatches(given, secret_)) {
      response.writeHeader(401);
      (void)response.write(  // a caller that has gone needs no answer
          printf_format::sprintf("%s is incorrect for authentication to Wendrel\n", kSecretHeader));
      return;
    }
    logProxied(request);
  }
  if (!path.starts_with("/api/") && !path.starts_with("/router/")) {
    if (extraHandler_) return extraHandler_(request, response);
    log_.printf("HTTP proxy request path doesn't start with /api/ or /router/: %s", path);
    response.writeHeader(404);
    return;
  }
  forward(request, response);
}

void LocalProxy::logProxied(const net::ServerRequest& request) {
  log_.printf("HTTP proxy: %s %s\n", request.method, request.path);
}

void LocalProxy::logLine(const std::string& text) {
  // Each line of a block gets the prefix, so the exchange reads as the proxy's in the log.
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    // The newline stays with its line, so "a\nb" becomes "PROXY a\nPROXY b", and a text without a
    // final newline gains none.
    size_t end = text.find('\n', start);
    size_t stop = end == std::string::npos ? text.size() : end + 1;
    out += "PROXY ";
    out.append(text, start, stop - start);
    start = stop;
  }
  log_.print(out);
}

// The hosts are asked for on each request. host is filled in even when the URL does not parse.
Result<net::Url> LocalProxy::target(const net::ServerRequest& request, std::string& host) {
  host = request.path.starts_with("/router/") ? deps_.routerHost() : deps_.apiHost();
  return net::parseUrl("https://" + host + request.target);
}

net::HttpRequest LocalProxy::outgoing(net::ServerRequest& request, net::Url url) {
  std::optional<std::string> caller = remoteHost(request.remoteAddr);
  std::string forwarded;
  if (caller) {
    for (const auto& [name, value] : request.headers.all()) {
      if (equalFoldAscii(name, "X-Forwarded-For"))
        forwarded += (forwarded.empty() ? "" : ", ") + value;
    }
    forwarded = forwarded.empty() ? *caller : forwarded + ", " + *caller;
  }
  net::HttpRequest out;
  out.method = request.method;
  out.url = std::move(url);
  out.headers = std::move(request.headers);  // the request ends here; its headers go on
  // The client writes its own Host and framing; the secret is for this listener alone.
  for (std::string_view name : {"Host", "Content-Length", "Expect", kSecretHeader})
    out.headers.remove(name);
  removeHopHeaders(out.headers);
  if (caller) out.headers.set("X-Forwarded-For", std::move(forwarded));
  deps_.setHeaders(out.headers);
  if (request.path.starts_with("/router/")) out.headers.set("X-API-VERSION", "2.0");
  return out;
}

std::optional<net::RelayPlan> LocalProxy::planRelay(net::ServerRequest& request) {
  // Requests with a body, and the rest of the answers (401, the local API), take the handler's
  // path; so do requests that may go through the agent's proxy setting.
  if (request.method != "GET" && request.method != "HEAD") return std::nullopt;
  if (!request.path.starts_with("/api/") && !request.path.starts_with("/router/"))
    return std::nullopt;
  std::string given = request.headers.get(kSecretHeader);
  if (given.empty() || !secretMatches(given, secret_)) return std::nullopt;
  std::string host;
  Result<net::Url> url = target(request, host);
  if (!url.ok() || deps_.http->mayUseProxy(*url)) return std::nullopt;
  logProxied(request);

  net::RelayPlan plan;
  plan.request = outgoing(request, std::move(url).value());
  const net::HttpClientOptions& client = deps_.http->options();
  plan.trustFile = deps_.http->trustFile();
  plan.timeout = client.timeout;
  plan.redirects = client.followRedirects;
  plan.errorBodyLimit = kBodyLimit;
  plan.onReply = [this](const net::HttpRequest& sent, net::HttpResponse& head) {
    logRequest([this](const std::string& line) { logLine(line); }, true, Error(), sent, "", &head);
    removeHopHeaders(head.headers);
  };
  plan.resume = [this, host](net::ServerRequest&, net::ResponseWriter& response,
                             const net::HttpRequest& sent, net::RelayOutcome outcome) {
    if (outcome.reply) return relayReply(host, sent, std::move(outcome.reply), response);
    send(host, sent, response, outcome.failure);
  };
  return plan;
}

void LocalProxy::forward(net::ServerRequest& request, net::ResponseWriter& response) {
  std::string host;
  Result<net::Url> url = target(request, host);
  if (!url.ok()) {
    response.writeHeader(400);
    (void)response.write(url.error().message());  // a caller that has gone needs no answer
    return;
  }
  net::HttpRequest out = outgoing(request, std::move(url).value());
  if (request.hasBody) {
    LimitedRead body = ReadLimited(*request.body, std::numeric_limits<size_t>::max());
    if (body.error) {
      response.writeHeader(400);
      (void)response.write(body.error.message());  // a caller that has gone needs no answer
      return;
    }
    out.body = std::move(body.bytes);
  }
  send(host, out, response, Error());
}

// Retries only when no reply came; an error status such as 503 is a reply and is relayed at once.
// With firstFailure set, the loop starts with a pause and has 6 real sends left.
void LocalProxy::send(const std::string& host, const net::HttpRequest& out,
                      net::ResponseWriter& response, const Error& firstFailure) {
  Result<net::ResponsePtr> resp = Error::New("not sent");
  for (int attempt = 1; attempt <= kMaxSends; attempt++) {
    // The body stays in `out`, whole, for every send.
    if (attempt == 1 && firstFailure) {
      resp = firstFailure;
    } else {
      resp = deps_.http->send(out);
    }
    if (resp.ok()) break;
    // The last failure goes straight to relayReply, without a pause or a "retrying" line.
    if (attempt == kMaxSends) break;
    log_.printf("HTTP: proxy error to %s: %s - retrying", host, resp.error());
    clock_.sleep(kRetryPause);
  }
  relayReply(host, out, std::move(resp), response);
}

void LocalProxy::relayReply(const std::string& host, const net::HttpRequest& out,
                            Result<net::ResponsePtr> resp, net::ResponseWriter& response) {
  // The dump of the request is shown only beside an error status; it is made only then. The
  // request is the one sent: sending leaves it as it was.
  std::string dump;
  if (resp.ok() && (*resp)->statusCode >= 400)
    dump = printf_format::sprintf("Proxying to %s\n", host) +
           hideCredentials(net::dumpRequestOut(out));
  logRequest([this](const std::string& line) { logLine(line); }, true, resp.error(), out, dump,
             resp.ok() ? resp->get() : nullptr);
  if (!resp.ok()) {
    log_.printf("HTTP: proxy error: %s", resp.error());
    response.writeHeader(500);
    (void)response.write(resp.error().message());  // a caller that has gone needs no answer
    return;
  }

  net::HttpResponse& upstream = **resp;
  removeHopHeaders(upstream.headers);
  bool streaming = !upstream.headers.has("Content-Length");
  if (response.header().all().empty()) {
    response.header() = std::move(upstream.headers);
  } else {
    for (const auto& [name, value] : upstream.headers.all()) response.header().add(name, value);
  }
  response.writeHeader(upstream.statusCode);
  if (!upstream.body) return;
  std::string buf(kCopyChunk, '\0');
  while (true) {
    Result<size_t> n = upstream.body->read(buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
    if (response.write(std::string_view(buf.data(), *n))) break;  // the caller has gone
    if (streaming && response.flush()) break;
  }
  upstream.body.reset();
}

}  // namespace wdl::pxclient
