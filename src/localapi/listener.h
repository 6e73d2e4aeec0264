// The local interface's listener and its one door. Every request passes the same steps: the
// secret is checked first (authorize, on the listener's I/O thread), then the request goes on to
// the platform through the proxy (relayed on that thread when it can be, else from a handler
// thread) or to the local API's routes on a handler thread. The port and the secret reach local
// tools through the secret file.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "localapi/local_proxy.h"
#include "net/http_server.h"
#include "os/os.h"
#include "pxclient/client.h"

namespace wdl::localapi {

// The address and port the listen option asks for, over the saved ones: "ip:port" replaces the
// address, and the port when it reads as a non-zero number. Fails with the option's fatal text
// unless the value splits into exactly two parts at ':'.
struct ListenAddress {
  std::string address;
  int port = 0;
};
Result<ListenAddress> listenAddress(const std::string& listenOption, ListenAddress saved);

struct LocalListenerDeps {
  pxclient::PlatformAccess platform;  // where the proxy sends, and with what credentials
  Logger* log = nullptr;              // null: the standard logger
  Clock* clock = nullptr;             // the start-up wait and the proxy's retry pauses
};

class LocalListener {
 public:
  explicit LocalListener(LocalListenerDeps deps);
  ~LocalListener();  // stops

  // Makes the secret and listens on TCP over IPv4 at address:port, or at address:0 when that
  // fails. Requests for neither "/api/" nor "/router/" go to `routes` (may be empty: such
  // requests get 404). False, logged, when no secret or no listener could be made.
  // REQUIRES: called once.
  bool start(const std::string& address, int port, net::HttpHandler routes);
  // Closes the listener and every connection and waits for the handlers. Idempotent.
  void stop();

  // Where it listens; empty and 0 when it did not start.
  std::string address() const;
  int port() const;
  // Empty when it did not start.
  const std::string& secret() const { return secret_; }

  // Publishes the port and the secret to local tools (see writeSecretFile in secret.h).
  void writeSecretFile(os::Os& os, const std::string& dir, const std::string& path) const;

 private:
  // The collectd prefix, which local monitoring plugins post to without the secret.
  static bool isOpen(const net::ServerRequest& request);
  // On an I/O thread, before anything else sees the request: the secret, unless it is open.
  std::optional<net::Refusal> authorize(const net::ServerRequest& request);
  // The log line of a request that passed, written by the thread that takes it on (the I/O
  // thread's time is for the relays).
  void logAdmitted(const net::ServerRequest& request);
  // On an I/O thread: the proxy's fast path.
  std::optional<net::RelayPlan> relay(net::ServerRequest& request);
  // On a handler thread: a request that was not relayed.
  void serve(net::ServerRequest& request, net::ResponseWriter& response);

  Logger& log_;
  Clock& clock_;
  LocalProxy proxy_;
  // Set by start() before the server runs; only read afterwards.
  std::string secret_;
  net::HttpHandler routes_;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace wdl::localapi
