// The authentication task of the API client: token requests, their back-off and renewal.
#include "base/escape.h"
#include "base/local_time.h"
#include "base/thread_name.h"
#include "os/crypto.h"
#include "pxclient/auth_reply.h"
#include "pxclient/client_impl.h"

namespace wdl::pxclient {

namespace {

// RFC 3339 in the local zone with up to nine fraction digits (trailing zeros dropped) and the
// zone offset, "Z" for UTC: 2024-05-01T13:04:05.25+02:00.
std::string rfc3339Nano(Clock::WallTime t) {
  // A Go time layout: the nines print a fraction without trailing zeros, and none for a whole
  // second; Z07:00 prints Z at offset zero.
  return formatLocalTime(t, "2006-01-02T15:04:05.999999999Z07:00");
}

}  // namespace

TimerSpread ClientImpl::renewalSpread(std::function<double()> uniform) {
  TimerSpread spread;
  spread.uniform = std::move(uniform);
  spread.renewLow = kRenewShareLow;
  spread.renewHigh = kRenewShareHigh;
  return spread;
}

void ClientImpl::setCredentials(const std::string& clientId, const std::string& clientSecret) {
  MutexLock lock(mu_);
  clientId_ = clientId;
  clientSecret_ = clientSecret;
}

// May be called again to change the credentials: the thread is still joinable, so no second one
// starts, and the next token request uses the new pair.
void ClientImpl::StartAuth(const std::string& clientId, const std::string& clientSecret) {
  setCredentials(clientId, clientSecret);
  MutexLock lock(mu_);
  if (authThread_.joinable()) return;
  authThread_ = std::thread([this] {
    setThreadName("wdl-auth");
    authLoop();
  });
}

void ClientImpl::authLoop() {
  requestTimer timer(clock_, log_, stop_.get_token(), renewalSpread(systemUniform()));
  while (!Stopped()) doAuthWithBackoff(timer);
}

bool ClientImpl::AuthOK() {
  MutexLock lock(mu_);
  // Strictly later than now, so a token granted with a lifetime of zero does not count.
  return authExpires_ > clock_.now();
}

Clock::Duration ClientImpl::authExpiresIn() {
  MutexLock lock(mu_);
  return authExpires_ - clock_.now();
}

Error ClientImpl::ReAuthenticate() { return authenticate(); }

void ClientImpl::doAuthWithBackoff(requestTimer& timer) {
  if (!timer.notBefore()) return;
  Clock::TimePoint start = clock_.now();
  Error err = authenticate();
  if (err) {
    log_.printf("Oauth failure: %s", err);
    timer.addBackoff(start, err.timedOut());
  } else {
    timer.cancelBackoff(start);
  }
  // A short-lived token is renewed at the timer's pace; a longer one at about half its remaining
  // life.
  Clock::Duration remaining = authExpiresIn();
  if (remaining <= std::chrono::seconds(600)) return;
  Clock::TimePoint renew = clock_.after(timer.renewalAfter(remaining));
  log_.printf("Next auth not before %s\n", rfc3339Nano(clock_.wallAt(renew)));
  if (timer.next() < renew) timer.notBeforeTime(renew);
}

Error ClientImpl::authenticate() {
  Clock::WallTime t0 = clock_.wallNow();
  std::string id, secret;
  {
    MutexLock lock(mu_);
    id = clientId_;
    secret = clientSecret_;
  }
  // The credentials are form-escaped; alphanumeric ones go out byte for byte as before.
  std::string body = printf_format::sprintf(
      "grant_type=client_credentials&client_id=%s&client_secret=%s&p_x_version=%d&"
      "wendrel_version=%s",
      queryEscape(id), queryEscape(secret), kProtocolVersion, wdVersion_);
  Result<ResponsePtr> posted =
      post(makeURL("/api/oauth2"), "application/x-www-form-urlencoded", body, LogTo::StandardLog);
  if (!posted.ok()) return posted.error();
  net::HttpResponse& resp = **posted;

  if (resp.statusCode == 400) return Error::New("Invalid oauth credentials");
  if (resp.statusCode != 200) {
    LimitedRead text = resp.body ? ReadLimited(*resp.body, kBodyLimit) : LimitedRead{};
    if (!text.bytes.empty()) {
      return Error::New(printf_format::sprintf("%s (%d). Server says <<%s>>", resp.status,
                                               resp.statusCode, text.bytes));
    }
    return Error::New(printf_format::sprintf("%s (%d)", resp.status, resp.statusCode));
  }

  std::string contentType = resp.headers.get("Content-Type");
  if (contentType.rfind("application/json", 0) != 0) {
    return Error::New(printf_format::sprintf("got %s instead of application/json", contentType));
  }
  checkTimeOffset(resp, t0);
  LimitedRead text = resp.body ? ReadLimited(*resp.body, kBodyLimit) : LimitedRead{};
  if (text.error) {
    return Error::New(printf_format::sprintf("cannot parse JSON response: %s", text.error));
  }
  Result<AuthGrant> grant = interpretAuthReply(text.bytes);
  if (!grant.ok()) return grant.error();

  const std::string& host = grant->api.host;
  if (host != httpServer()) log_.printf("OAuth redirects to: %#v\n", host);
  MutexLock lock(mu_);
  authToken_ = grant->token;
  authExpires_ = clock_.now() + std::chrono::seconds(grant->expiresIn);
  httpServer_ = host;
  wsServer_ = grant->router.host;
  agentId_ = printf_format::sprintf("px-instance-%x-%s",
                                    printf_format::Value::Bytes(os::sha1(secret)), id);
  return Error();
}

}  // namespace wdl::pxclient
