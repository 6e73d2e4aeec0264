#include "localapi/listener.h"

#include "localapi/secret.h"

namespace wdl::localapi {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartWait = 500ms;

}  // namespace

Result<ListenAddress> listenAddress(const std::string& listenOption, ListenAddress saved) {
  if (listenOption.empty()) return saved;
  size_t colon = listenOption.find(':');
  if (colon == std::string::npos || listenOption.find(':', colon + 1) != std::string::npos)
    return Error::New("--listen requires <interface-ip>:<port> argument");
  saved.address = listenOption.substr(0, colon);
  // A port that does not read as a number counts as zero and keeps the saved one.
  std::string portText = listenOption.substr(colon + 1);
  int port = 0;
  if (!portText.empty() && portText.size() <= 5 &&
      portText.find_first_not_of("0123456789") == std::string::npos)
    port = std::stoi(portText);
  if (port > 65535) port = 0;
  if (port != 0) saved.port = port;
  return saved;
}

LocalListener::LocalListener(LocalListenerDeps deps)
    : log_(deps.log ? *deps.log : stdLog()),
      clock_(deps.clock ? *deps.clock : systemClock()),
      proxy_(std::move(deps.platform), log_, clock_) {}

LocalListener::~LocalListener() { stop(); }

bool LocalListener::start(const std::string& address, int port, net::HttpHandler routes) {
  routes_ = std::move(routes);
  Result<std::string> secret = newSecret();
  if (!secret.ok()) {
    log_.printf("Cannot create secret for HTTP proxy: %s\n", secret.error());
    return false;
  }
  secret_ = *secret;
  // The listener is opened once and kept, so no other program can take the port between a
  // trial and the real listener.
  net::HttpServerOptions options;
  options.readTimeout = 60s;
  options.authorize = [this](const net::ServerRequest& req) { return authorize(req); };
  options.relay = [this](net::ServerRequest& req) { return relay(req); };
  auto handler = [this](net::ServerRequest& req, net::ResponseWriter& w) { serve(req, w); };
  auto server = net::HttpServer::listen(address, static_cast<uint16_t>(port), handler, options);
  if (!server.ok()) server = net::HttpServer::listen(address, 0, handler, options);
  if (!server.ok()) {
    log_.printf("Error creating temp listener for proxy: %s", server.error());
    secret_.clear();
    return false;
  }
  server_ = std::move(server).value();
  clock_.sleep(kStartWait);
  log_.printf("Started proxy server on %s:%d\n", server_->address(), server_->port());
  return true;
}

void LocalListener::stop() {
  if (server_) server_->stop();
}

std::string LocalListener::address() const { return server_ ? server_->address() : ""; }

int LocalListener::port() const { return server_ ? server_->port() : 0; }

void LocalListener::writeSecretFile(os::Os& os, const std::string& dir,
                                    const std::string& path) const {
  localapi::writeSecretFile(os, dir, path, port(), secret_);
}

bool LocalListener::isOpen(const net::ServerRequest& request) {
  return request.path.starts_with(kCollectdPrefix);
}

std::optional<net::Refusal> LocalListener::authorize(const net::ServerRequest& request) {
  if (isOpen(request)) return std::nullopt;
  return checkSecret(request, secret_);
}

void LocalListener::logAdmitted(const net::ServerRequest& request) {
  log_.printf("HTTP proxy: %s %s\n", request.method, request.path);
}

std::optional<net::RelayPlan> LocalListener::relay(net::ServerRequest& request) {
  std::optional<net::RelayPlan> plan = proxy_.planRelay(request);
  if (plan) logAdmitted(request);
  return plan;
}

void LocalListener::serve(net::ServerRequest& request, net::ResponseWriter& response) {
  if (!isOpen(request)) logAdmitted(request);
  if (LocalProxy::forwards(request.path)) return proxy_.forward(request, response);
  if (routes_) return routes_(request, response);
  log_.printf("HTTP proxy request path doesn't start with /api/ or /router/: %s", request.path);
  response.writeHeader(404);
}

}  // namespace wdl::localapi
