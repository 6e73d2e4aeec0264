// The local interface's proxy: requests under "/api/" and "/router/" go on to the platform with
// the agent's own credentials in place of the caller's. Plain GET and HEAD requests are relayed
// by the listener's I/O threads; the rest, and the replies and failures those cannot complete,
// are sent from a handler thread, up to seven times.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/log.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "pxclient/client.h"

namespace wdl::localapi {

class LocalProxy {
 public:
  // `log` and `clock` (the retry pauses) must outlive the proxy, as must what `platform` reads.
  LocalProxy(pxclient::PlatformAccess platform, Logger& log, Clock& clock);

  // Whether requests for `path` go on to the platform.
  static bool forwards(std::string_view path);

  // On an I/O thread: the relay of a request that may take the listener's fast path (no body,
  // GET or HEAD, no proxy setting in the way); nothing when it must go through forward.
  std::optional<net::RelayPlan> planRelay(net::ServerRequest& request);
  // On a handler thread: sends the request and relays the reply.
  void forward(net::ServerRequest& request, net::ResponseWriter& response);

 private:
  Result<net::Url> target(const net::ServerRequest& request, std::string& host);
  net::HttpRequest outgoing(net::ServerRequest& request, net::Url url);
  // Sends up to 7 times (the first already done when `firstFailure` says how it failed).
  void send(const std::string& host, const net::HttpRequest& out, net::ResponseWriter& response,
            const Error& firstFailure);
  void relayReply(const std::string& host, const net::HttpRequest& out,
                  Result<net::ResponsePtr> resp, net::ResponseWriter& response);
  void logLine(const std::string& line);

  const pxclient::PlatformAccess platform_;
  Logger& log_;
  Clock& clock_;
};

}  // namespace wdl::localapi
