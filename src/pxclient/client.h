// The platform API client. One instance per process; every operation may be called from any
// thread at once (see the lock notes of the implementation).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "net/http.h"
#include "net/url.h"
#include "pxclient/instance.h"
#include "pxclient/websocket.h"

namespace wdl::net {
class HttpClient;
}

namespace wdl::pxclient {

using net::ResponsePtr;

// What a request sent to the platform on a local caller's behalf needs of the client: its
// credentials and hosts, each as current at the time of the request, and its HTTP client.
struct PlatformAccess {
  std::function<void(net::Headers&)> setHeaders;  // the agent's bearer, account, version, agent
  std::function<std::string()> apiHost;
  std::function<std::string()> routerHost;
  std::shared_ptr<net::HttpClient> http;  // the API client's (180 s per request)
};

class Client {
 public:
  virtual ~Client() = default;

  virtual bool AuthOK() = 0;
  // A response of any status is a success; only a transport failure is an error.
  virtual Result<ResponsePtr> Get(const std::string& uri) = 0;
  virtual Result<ResponsePtr> Post(const std::string& uri, const std::string& bodyType,
                                   const std::string& body) = 0;
  // As Post, but logs only to standard output and only in debug mode (audit uploads use it).
  virtual Result<ResponsePtr> PostNolog(const std::string& uri, const std::string& bodyType,
                                        const std::string& body) = 0;
  virtual Result<ResponsePtr> PostMetrova(const std::string& uri, const std::string& bodyType,
                                          const std::string& body) = 0;
  virtual std::optional<net::Url> Proxy() = 0;
  virtual Error ReAuthenticate() = 0;
  virtual void RecordHttp(std::shared_ptr<Writer> recorder) = 0;
  virtual Result<Instance> Self() = 0;
  virtual void SetDebug(bool debug) = 0;
  virtual void SetInsecure() = 0;
  virtual void SetOnWebsocketConnect(std::function<void()> callback) = 0;
  virtual Error SetProxy(const std::string& proxy) = 0;
  virtual void SetMetrovaHostname(const std::string& host) = 0;
  virtual void StartAuth(const std::string& clientId, const std::string& clientSecret) = 0;
  virtual void StartWebsocket() = 0;
  virtual void Stop() = 0;
  virtual bool Stopped() = 0;
  virtual std::string MetrovaHostname() = 0;
  virtual Error WSSelfCheck() = 0;
  virtual void WSSend(const std::string& message) = 0;
  virtual Error WSSendRaw(const std::string& message) = 0;
  // For the local proxy (localapi/local_proxy.h); valid as long as the client.
  virtual PlatformAccess platformAccess() = 0;
};

// Collaborators of the client; each has a production default.
struct ClientDeps {
  Clock* clock = nullptr;                 // null: the system clock (token expiry, back-off, skew)
  std::shared_ptr<net::HttpClient> http;  // null: a client with a 180 s limit per request
  Logger* log = nullptr;                  // null: the standard logger
  std::shared_ptr<Writer> console;        // null: standard output (debug lines of PostNolog and
                                          // PostMetrova)
  const WSDispatch* dispatch = nullptr;   // router message handlers; null: none. Must outlive the
                                          // client
  std::string noProxy;  // hosts the proxy of SetProxy does not serve (the no_proxy option)
};

// The process's API client for the API host (host or host:port, no scheme), the account number
// (empty: no X-Account header) and the agent version. Starts nothing; logs its arguments.
std::shared_ptr<Client> NewClient(const std::string& apiHost, const std::string& account,
                                  const std::string& wdVersion, Clock* clock = nullptr);
std::shared_ptr<Client> NewClient(const std::string& apiHost, const std::string& account,
                                  const std::string& wdVersion, ClientDeps deps);

}  // namespace wdl::pxclient
