// The local listener's front door: requests under "/api/" and "/router/" are forwarded to the
// platform with the agent's own credentials; every other path goes to the local control API.
// Callers prove they may use it with the secret header, which start-up publishes in the secret
// file; only the local collectd endpoint is open without it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "net/http_client.h"
#include "net/http_server.h"

namespace wdl::pxclient {

inline constexpr const char* kSecretHeader = "X-WDL-Secret";
// Local monitoring plugins post here without the secret. Compared with the raw request path, the
// same path the local router matches.
inline constexpr std::string_view kCollectdPrefix = "/wdl/metrova/collectd";

// Where the proxy listens and the secret callers must send; all empty when it did not start.
struct ProxyAddress {
  std::string address;
  int port = 0;
  std::string secret;
};

struct LocalProxyDeps {
  std::function<void(net::Headers&)> setHeaders;  // the agent's bearer, account, version, agent
  std::function<std::string()> apiHost;           // as current at each request
  std::function<std::string()> routerHost;
  std::shared_ptr<net::HttpClient> http;  // the API client's (180 s per request)
  Logger* log = nullptr;                  // null: the standard logger
  Clock* clock = nullptr;                 // the start-up wait and the retry pauses
};

class LocalProxy {
 public:
  explicit LocalProxy(LocalProxyDeps deps);
  ~LocalProxy();  // stops the listener

  // Listens on TCP over IPv4 at address:port, or at address:0 when that fails, and serves local
  // requests with `extraHandler` (may be empty: such requests get 404). The empty address when
  // no listener or no secret could be made. REQUIRES: called once.
  ProxyAddress start(const std::string& address, int port, net::HttpHandler extraHandler);
  // Closes the listener and every connection and waits for the handlers. Idempotent.
  void stop();

  // The listener's handler.
  void ServeHTTP(net::ServerRequest& request, net::ResponseWriter& response);

  const std::string& secret() const { return secret_; }

 private:
  // GET and HEAD requests are relayed by the listener's I/O threads; the rest, and the replies
  // and failures those cannot complete, go through forward or send on a handler thread.
  std::optional<net::RelayPlan> planRelay(net::ServerRequest& request);
  Result<net::Url> target(const net::ServerRequest& request, std::string& host);
  net::HttpRequest outgoing(net::ServerRequest& request, net::Url url);
  void forward(net::ServerRequest& request, net::ResponseWriter& response);
  // Sends up to 7 times (the first already done when `firstFailure` says how it failed).
  void send(const std::string& host, const net::HttpRequest& out, net::ResponseWriter& response,
            const Error& firstFailure);
  void relayReply(const std::string& host, const net::HttpRequest& out,
                  Result<net::ResponsePtr> resp, net::ResponseWriter& response);
  void logProxied(const net::ServerRequest& request);
  void logLine(const std::string& line);

  const LocalProxyDeps deps_;
  Logger& log_;
  Clock& clock_;
  // Set by start() before the server runs; only read afterwards.
  std::string secret_;
  net::HttpHandler extraHandler_;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace wdl::pxclient
