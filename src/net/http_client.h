// The outbound HTTP(S) client. HTTP/1.1 only (so every status line has its reason phrase),
// certificates verified, redirects followed, connections kept and reused across requests.
// Thread-safe: any number of threads may send at once; each request in flight has its own
// connection, and idle connections go back to a small shared pool.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "net/http.h"
#include "net/url.h"

namespace wdl::net {

// How connections are opened. Set on a client, it replaces the overall request time-out: a
// connection must be open within `connectTimeout`, and all reading and writing on it must be over
// `readWriteTimeout` after the moment it was opened (one absolute deadline, not an idle time-out).
struct Dialer {
  std::chrono::milliseconds connectTimeout{0};
  std::chrono::milliseconds readWriteTimeout{0};
};

// A proxy the caller names, used in place of the proxy variables of the environment for http and
// https URLs alike.
struct ProxySetting {
  Url url;  // scheme and host:port; a user name (and password) go out as Basic credentials
  std::string noProxy;  // hosts reached directly: comma-separated names, suffixes or "*"
};

struct HttpClientOptions {
  // One overall limit per request: connecting, sending, redirects and reading the whole body.
  // Zero means none.
  std::chrono::milliseconds timeout{0};
  // Take the proxy from http_proxy / HTTP_PROXY (http URLs), https_proxy / HTTPS_PROXY (https
  // URLs) and no_proxy / NO_PROXY, read at each request so a later change is seen.
  bool proxyFromEnvironment = true;
  bool followRedirects = true;  // at most 10
  bool reuseConnections = true;
  // Extra trust: a PEM file of CA certificates trusted in addition to the system's, read at
  // construction. Nothing means SSL_CERT_FILE when that is set then, else the system's alone. (In
  // the Windows build, whose TLS checks peers against the Windows store, the file replaces it.)
  std::optional<std::string> caFile;
  std::optional<Dialer> dialer;
  // Local peers (the Docker engine): every connection goes to this Unix socket file, whatever
  // the URL's host (which still goes out in the Host header). Empty: the URL's host and port.
  std::string unixSocketPath;
  // A limit on opening a connection alone, without an overall limit, for streams that stay open.
  // Zero: libcurl's default. Ignored with a dialer, which has its own.
  std::chrono::milliseconds connectTimeout{0};
  // When given, setting it makes every transfer in progress fail with "request aborted" within
  // 100 ms, so a thread blocked on a long stream can be ended from another thread.
  std::shared_ptr<std::atomic<bool>> abort;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and returns once the final response's headers are in; the body is then
  // read from the response's reader as it arrives. A response of any status is a success; only a
  // transport failure (connection, TLS, time-out, malformed reply) is an error, written as
  // `Get "https://host/path": reason`; a time-out is an Error::timedOut() one.
  Result<ResponsePtr> send(const HttpRequest& request);

  const HttpClientOptions& options() const;

  // Every request from now on goes through this proxy; nullopt goes back to the options' rule.
  // Ignored with a dialer, which never uses a proxy.
  void setProxy(std::optional<ProxySetting> proxy);

  // Whether a request to `url` may go through a proxy now: one is set, or the environment names
  // one for its scheme (no_proxy is not consulted).
  bool mayUseProxy(const Url& url) const;
  // The CA bundle that replaces the system's list; empty: the system's list.
  const std::string& trustFile() const;

  // Connections opened so far (for tests and benchmarks that check reuse).
  long connectionsOpened() const;

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace wdl::net
