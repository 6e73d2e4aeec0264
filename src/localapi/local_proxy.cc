#include "localapi/local_proxy.h"

#include <array>
#include <limits>
#include <optional>

#include "base/printf_format.h"
#include "base/strings.h"
#include "localapi/secret.h"
#include "pxclient/http.h"

namespace wdl::localapi {

namespace {

using namespace std::chrono_literals;

// Removed from forwarded requests and from relayed responses. The last three carry the caller's
// and the platform's credentials, which must not cross the proxy.
constexpr std::array<std::string_view, 11> kHopHeaders = {
    "Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailers",   "Transfer-Encoding",  "Upgrade",
    "Cookie",     "Set-Cookie", "Authorization"};

constexpr int kMaxSends = 7;
constexpr auto kRetryPause = 3s;
constexpr size_t kCopyChunk = 32 * 1024;

void removeHopHeaders(net::Headers& headers) {
  for (std::string_view name : kHopHeaders) headers.remove(name);
}

// "host" of "host:port" (IPv6 brackets dropped); nothing when it does not split.
std::optional<std::string> remoteHost(const std::string& remoteAddr) {
  size_t colon = remoteAddr.rfind(':');
  if (colon == std::string::npos || colon + 1 == remoteAddr.size()) return std::nullopt;
  std::string host = remoteAddr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

LocalProxy::LocalProxy(pxclient::PlatformAccess platform, Logger& log, Clock& clock)
    : platform_(std::move(platform)), log_(log), clock_(clock) {}

bool LocalProxy::forwards(std::string_view path) {
  return path.starts_with("/api/") || path.starts_with("/router/");
}

void LocalProxy::logLine(const std::string& text) {
  // Each line of a block gets the prefix, so the exchange reads as the proxy's in the log.
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    size_t stop = end == std::string::npos ? text.size() : end + 1;
    out += "PROXY ";
    out.append(text, start, stop - start);
    start = stop;
  }
  log_.print(out);
}

Result<net::Url> LocalProxy::target(const net::ServerRequest& request, std::string& host) {
  host = request.path.starts_with("/router/") ? platform_.routerHost() : platform_.apiHost();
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
  platform_.setHeaders(out.headers);
  if (request.path.starts_with("/router/")) out.headers.set("X-API-VERSION", "2.0");
  return out;
}

std::optional<net::RelayPlan> LocalProxy::planRelay(net::ServerRequest& request) {
  // Requests with a body, and the rest of the answers (401, the local API), take the handler's
  // path; so do requests that may go through the agent's proxy setting.
  if (request.method != "GET" && request.method != "HEAD") return std::nullopt;
  if (!forwards(request.path)) return std::nullopt;
  std::string host;
  Result<net::Url> url = target(request, host);
  if (!url.ok() || platform_.http->mayUseProxy(*url)) return std::nullopt;

  net::RelayPlan plan;
  plan.request = outgoing(request, std::move(url).value());
  const net::HttpClientOptions& client = platform_.http->options();
  plan.trustFile = platform_.http->trustFile();
  plan.timeout = client.timeout;
  plan.redirects = client.followRedirects;
  plan.errorBodyLimit = pxclient::kBodyLimit;
  plan.onReply = [this](const net::HttpRequest& sent, net::HttpResponse& head) {
    pxclient::logRequest([this](const std::string& line) { logLine(line); }, true, Error(), sent,
                         "", &head);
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

void LocalProxy::send(const std::string& host, const net::HttpRequest& out,
                      net::ResponseWriter& response, const Error& firstFailure) {
  Result<net::ResponsePtr> resp = Error::New("not sent");
  for (int attempt = 1; attempt <= kMaxSends; attempt++) {
    // The body stays in `out`, whole, for every send.
    if (attempt == 1 && firstFailure) {
      resp = firstFailure;
    } else {
      resp = platform_.http->send(out);
    }
    if (resp.ok()) break;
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
           pxclient::hideCredentials(net::dumpRequestOut(out));
  pxclient::logRequest([this](const std::string& line) { logLine(line); }, true, resp.error(), out,
                       dump, resp.ok() ? resp->get() : nullptr);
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

}  // namespace wdl::localapi
