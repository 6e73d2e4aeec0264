#include <cstdlib>

#include "base/printf_format.h"
#include "os/os.h"
#include "pxclient/client_impl.h"
#include "pxclient/proxy_url.h"

namespace wdl::pxclient {

namespace {

// The downloads, the keep-alive client and every child process (scripts, plugins) take the proxy
// from the environment. Start-up exports the same values before any thread starts, so at start-up
// nothing is written here while other threads may read the environment.
void exportProxy(const std::string& proxy) {
  os::Os& os = os::defaultOs();
  for (const auto& [name, value] : proxyEnvironment(proxy)) {
    if (os.getenv(name) != value) (void)os.setenv(name, value);  // fails only on a bad name
  }
}

std::shared_ptr<net::HttpClient> defaultHttpClient() {
  net::HttpClientOptions options;
  options.timeout = ClientImpl::kRequestTimeout;
  return std::make_shared<net::HttpClient>(options);
}
}  // namespace

ClientImpl::ClientImpl(std::string apiHost, std::string account, std::string wdVersion,
                       ClientDeps deps)
    : clock_(deps.clock ? *deps.clock : systemClock()),
      log_(deps.log ? *deps.log : stdLog()),
      cl_(deps.http ? std::move(deps.http) : defaultHttpClient()),
      console_(deps.console ? std::move(deps.console) : stdoutWriter()),
      account_(std::move(account)),
      wdVersion_(std::move(wdVersion)),
      noProxy_(std::move(deps.noProxy)),
      httpServer_(std::move(apiHost)) {
  // The callbacks read the client's fields when they are called, so the router sees the host and
  // agent id of the latest token reply, not those of construction time. They capture this, and the
  // lock, clock and log go in as pointers, so the channel must not be used after the client is
  // gone.
  RouterDeps router;
  router.clientLock = &mu_;
  router.clock = &clock_;
  router.log = &log_;
  router.setHeaders = [this](net::Headers& headers) { setHeaders(headers); };
  router.routerHost = [this] { return wsServer(); };
  router.proxy = [this] { return Proxy(); };
  router.authOK = [this] { return AuthOK(); };
  router.stopped = stop_.get_token();
  router.agentId = [this] { return agentId(); };
  router.dispatch = deps.dispatch;
  router_ = std::make_unique<RouterChannel>(std::move(router));
}

ClientImpl::~ClientImpl() {
  Stop();
  router_->shutdown();
  if (authThread_.joinable()) authThread_.join();
}

std::shared_ptr<Client> NewClient(const std::string& apiHost, const std::string& account,
                                  const std::string& wdVersion, Clock* clock) {
  ClientDeps deps;
  deps.clock = clock;
  return NewClient(apiHost, account, wdVersion, std::move(deps));
}

std::shared_ptr<Client> NewClient(const std::string& apiHost, const std::string& account,
                                  const std::string& wdVersion, ClientDeps deps) {
  // The logger is chosen here as well as in the constructor because the line is written before the
  // client exists, and before deps is moved from.
  Logger& log = deps.log ? *deps.log : stdLog();
  log.printf("pxclient.NewClient(%s, %s, %s)", apiHost, account, wdVersion);
  return std::make_shared<ClientImpl>(apiHost, account, wdVersion, std::move(deps));
}

std::optional<net::Url> ClientImpl::Proxy() {
  MutexLock lock(mu_);
  return proxy_;
}

void ClientImpl::RecordHttp(std::shared_ptr<Writer> recorder) {
  MutexLock lock(mu_);
  recorder_ = std::move(recorder);
}

void ClientImpl::SetDebug(bool debug) {
  MutexLock lock(mu_);
  debug_ = debug;
}

bool ClientImpl::debugOn() {
  MutexLock lock(mu_);
  return debug_;
}

// The text is parsed before anything changes, so a bad proxy returns an error and leaves the
// earlier one in force. An empty text removes the proxy. The lock covers only proxy_, not the
// calls to the HTTP client or the environment.
Error ClientImpl::SetProxy(const std::string& proxy) {
  if (proxy.empty()) {
    {
      MutexLock lock(mu_);
      proxy_.reset();
    }
    cl_->setProxy(std::nullopt);
    exportProxy(proxy);
    return Error();
  }
  Result<net::Url> u = parseProxyUrl(proxy);
  if (!u.ok()) return u.error();
  {
    MutexLock lock(mu_);
    proxy_ = *u;
  }
  // Given to the API client itself: its requests never depend on what the environment says.
  cl_->setProxy(net::ProxySetting{*u, noProxy_});
  // Logs the host alone, since a proxy URL may carry a user name and password.
  log_.printf("Using external proxy at %s\n", u->host);
  exportProxy(proxy);
  return Error();
}

void ClientImpl::SetMetrovaHostname(const std::string& host) {
  MutexLock lock(mu_);
  metrovaServer_ = host;
}

std::string ClientImpl::MetrovaHostname() {
  MutexLock lock(mu_);
  return metrovaServer_;
}

// Only signals and returns at once; the waiting is done in the destructor. A stop request cannot
// be taken back, so a stopped client stays stopped.
void ClientImpl::Stop() { stop_.request_stop(); }

bool ClientImpl::Stopped() { return stop_.stop_requested(); }

std::string ClientImpl::agentId() {
  MutexLock lock(mu_);
  return agentId_;
}

// Returns a copy, which stays valid when authenticate() stores a new host.
std::string ClientImpl::wsServer() {
  MutexLock lock(mu_);
  return wsServer_;
}

std::string ClientImpl::httpServer() {
  MutexLock lock(mu_);
  return httpServer_;
}

// ---- router connection -------------------------------------------------------------------------

void ClientImpl::SetInsecure() { router_->SetInsecure(); }

void ClientImpl::SetOnWebsocketConnect(std::function<void()> callback) {
  router_->SetOnWebsocketConnect(std::move(callback));
}

void ClientImpl::StartWebsocket() { router_->StartWebsocket(); }

Error ClientImpl::WSSelfCheck() { return router_->WSSelfCheck(); }

void ClientImpl::WSSend(const std::string& message) { router_->WSSend(message); }

Error ClientImpl::WSSendRaw(const std::string& message) { return router_->WSSendRaw(message); }

PlatformAccess ClientImpl::platformAccess() {
  PlatformAccess access;
  access.setHeaders = [this](net::Headers& headers) { setHeaders(headers); };
  access.apiHost = [this] { return httpServer(); };
  access.routerHost = [this] { return wsServer(); };
  access.http = cl_;
  return access;
}

}  // namespace wdl::pxclient
