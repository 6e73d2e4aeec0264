// The one implementation of Client. Internal to pxclient; tests and the router connection code
// reach its members here.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "net/http_client.h"
#include "pxclient/client.h"
#include "pxclient/http.h"
#include "pxclient/protocol.h"
#include "pxclient/request_timer.h"
#include "pxclient/router_channel.h"

namespace wdl::pxclient {

// Where a request's log lines go.
enum class LogTo { StandardLog, ConsoleInDebug };

class ClientImpl : public Client {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{180};
  // A fleet that obtained its tokens together would renew them together for ever: a long-lived
  // token is renewed after a random share of its remaining life in [0.4, 0.6], well before it
  // expires, so that the renewals drift apart.
  static constexpr double kRenewShareLow = 0.4;
  static constexpr double kRenewShareHigh = 0.6;
  // The authentication timer's spread, drawing from `uniform`; its back-off keeps the fixed steps.
  static TimerSpread renewalSpread(std::function<double()> uniform);

  ClientImpl(std::string apiHost, std::string account, std::string wdVersion, ClientDeps deps);
  ~ClientImpl() override;  // stops and joins the background tasks

  bool AuthOK() override EXCLUDES(mu_);
  Result<ResponsePtr> Get(const std::string& uri) override EXCLUDES(mu_);
  Result<ResponsePtr> Post(const std::string& uri, const std::string& bodyType,
                           const std::string& body) override EXCLUDES(mu_);
  Result<ResponsePtr> PostNolog(const std::string& uri, const std::string& bodyType,
                                const std::string& body) override EXCLUDES(mu_);
  Result<ResponsePtr> PostMetrova(const std::string& uri, const std::string& bodyType,
                                  const std::string& body) override EXCLUDES(mu_);
  std::optional<net::Url> Proxy() override EXCLUDES(mu_);
  Error ReAuthenticate() override EXCLUDES(mu_);
  void RecordHttp(std::shared_ptr<Writer> recorder) override EXCLUDES(mu_);
  Result<Instance> Self() override EXCLUDES(mu_);
  void SetDebug(bool debug) override EXCLUDES(mu_);
  void SetInsecure() override;
  void SetOnWebsocketConnect(std::function<void()> callback) override;
  Error SetProxy(const std::string& proxy) override EXCLUDES(mu_);
  void SetMetrovaHostname(const std::string& host) override EXCLUDES(mu_);
  void StartAuth(const std::string& clientId, const std::string& clientSecret) override
      EXCLUDES(mu_);
  void StartWebsocket() override;
  void Stop() override;
  bool Stopped() override;
  std::string MetrovaHostname() override EXCLUDES(mu_);
  Error WSSelfCheck() override;
  void WSSend(const std::string& message) override;
  Error WSSendRaw(const std::string& message) override;
  PlatformAccess platformAccess() override;

  // "https://" + the API host + uri (with one leading slash).
  std::string makeURL(const std::string& uri) EXCLUDES(mu_);
  // Authorization (when a token is held), X-Account (when set), X-API-VERSION, User-Agent.
  void setHeaders(net::Headers& headers) EXCLUDES(mu_);
  // The credentials of the token requests; StartAuth sets them and starts the task.
  void setCredentials(const std::string& clientId, const std::string& clientSecret) EXCLUDES(mu_);
  // The token's remaining lifetime; negative once expired (or before the first token).
  Clock::Duration authExpiresIn() EXCLUDES(mu_);
  // One token request; a network time-out fails with an Error::timedOut() error, which the
  // back-off does not grow on.
  Error authenticate() EXCLUDES(mu_);
  // One pass of the authentication task: wait for the timer, authenticate, plan the next pass.
  void doAuthWithBackoff(requestTimer& timer) EXCLUDES(mu_);
  // Logs a large difference between the local clock and the reply's Date.
  void checkTimeOffset(const net::HttpResponse& resp, Clock::WallTime t0);

  std::string agentId() EXCLUDES(mu_);   // the identity carried in router replies
  std::string wsServer() EXCLUDES(mu_);  // the router host from the last authentication
  std::string httpServer() EXCLUDES(mu_);
  Clock& clock() { return clock_; }

 private:
  Result<ResponsePtr> post(const std::string& url, const std::string& bodyType,
                           const std::string& body, LogTo logTo) EXCLUDES(mu_);
  void writeRecord(const std::string& record) EXCLUDES(mu_);
  bool debugOn() EXCLUDES(mu_);
  void authLoop() EXCLUDES(mu_);

  // Constant after construction.
  Clock& clock_;
  Logger& log_;
  const std::shared_ptr<net::HttpClient> cl_;
  const std::shared_ptr<Writer> console_;
  const std::string account_;
  const std::string wdVersion_;
  const std::string noProxy_;
  std::stop_source stop_;  // Stop() requests it; ends every wait of the client's tasks at once

  mutable Mutex mu_;  // never held while a request is in flight
  std::optional<net::Url> proxy_ GUARDED_BY(mu_);
  bool debug_ GUARDED_BY(mu_) = false;
  std::string clientId_ GUARDED_BY(mu_);
  std::string clientSecret_ GUARDED_BY(mu_);
  std::string authToken_ GUARDED_BY(mu_);
  Clock::TimePoint authExpires_ GUARDED_BY(mu_){};
  std::string agentId_ GUARDED_BY(mu_);
  std::string httpServer_ GUARDED_BY(mu_);
  std::string metrovaServer_ GUARDED_BY(mu_);
  std::string wsServer_ GUARDED_BY(mu_);
  std::shared_ptr<Writer> recorder_ GUARDED_BY(mu_);
  std::thread authThread_;  // started once by StartAuth (under mu_); joined by the destructor

  // The router connection; keeps its own state under mu_. Built last, from the members above.
  std::unique_ptr<RouterChannel> router_;
};

}  // namespace wdl::pxclient
