/*
 * Gets OAuth client-credentials tokens for the API client and renews them. StartAuth stores the
 * credentials and starts one thread, whose loop requests a token, backs off after a failure and
 * plans the next request from the token's remaining life. authenticate() posts the credentials,
 * passes a 200 JSON body through interpretAuthReply and stores the token, expiry, hosts and agent
 * id together under mu_. AuthOK and authExpiresIn read the expiry under the same lock.
 * ReAuthenticate makes the same request on the caller's thread, outside the loop's timer.
 */
#include "pxclient/auth.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/escape.h"
#include "base/json.h"
#include "base/libc.h"
#include "base/thread_name.h"
#include "os/crypto.h"
#include "pxclient/client_impl.h"

namespace wdl::pxclient {

namespace {

Error fieldError(const char* key, const char* want, const Json& got) {
  return Error::New(gofmt::sprintf("\"%s\" is a JSON %s, not %s", key, got.type_name(), want));
}

// A missing key or a null leaves out as it was and counts as success, so the absence of a required
// key shows only as an empty field, which interpretAuthReply checks for.
Error decodeString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_string()) return fieldError(key, "a string", *it);
  out = it->get<std::string>();
  return Error();
}

// Only JSON integers pass: 3600 is stored, while 3600.5 or "3600" in quotes fails and leaves out
// unchanged.
Error decodeInt(const Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  // An unsigned number counts as an integer too, so it is checked first: above INT64_MAX it would
  // wrap negative.
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > uint64_t{INT64_MAX}) {
      return fieldError(key, "an integer of at most 9223372036854775807", *it);
    }
    out = static_cast<int64_t>(it->get<uint64_t>());
    return Error();
  }
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return Error();
  }
  return fieldError(key, "an integer", *it);
}

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  // An empty search text is found at any position, so without this return the loop below would not
  // end.
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    // The next search starts behind the inserted text, so a replacement that itself contains the
    // searched text is not replaced again.
    text.replace(at, what.size(), with);
  }
}

// A URL the client can send to: it parses and names a host.
Result<net::Url> hostUrl(const std::string& text) {
  Result<net::Url> u = net::parseUrl(text);
  if (u.ok() && u->host.empty())
    return Error::New(gofmt::sprintf("parse %q: no host in URL", text));
  return u;
}

// RFC 3339 in the local zone with up to nine fraction digits (trailing zeros dropped) and the
// zone offset, "Z" for UTC: 2024-05-01T13:04:05.25+02:00.
std::string rfc3339Nano(Clock::WallTime t) {
  // Rounding down, not toward zero, keeps nanos between 0 and 999999999 for times before 1970 too.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  const LocalTime local = localTime(tt);
  const std::tm& tm = local.tm;
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // Leading zeros must be put back before trailing ones go: 5 ms is 5000000, padded to 005000000,
  // cut to .005. A whole second gets no fraction.
  if (nanos > 0) {
    std::string frac = std::to_string(nanos);
    frac.insert(0, 9 - frac.size(), '0');
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  long offset = local.utcOffsetSeconds;
  if (offset == 0) return out + "Z";
  // The sign is printed apart from the absolute value, so that -1800 keeps its minus as -00:30.
  // For -12600 the parts are 12600 / 3600 = 3 and 1800 / 60 = 30, giving -03:30.
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                std::labs(offset) / 3600, std::labs(offset) % 3600 / 60);
  return out + zone;
}

// Token lifetimes beyond this are taken as this, so the expiry time stays representable.
constexpr int64_t kMaxLifetimeSeconds = int64_t{1} << 32;

}  // namespace

// Holds the access token as it stands, so a caller that prints the value must blank the token
// first, as interpretAuthReply does.
gofmt::Value toGoValue(const authResponse& r) {
  return gofmt::Value::Struct("pxclient.authResponse", {
                                                           {"Mode", r.Mode},
                                                           {"ShardId", r.ShardId},
                                                           {"TokenType", r.TokenType},
                                                           {"ApiUrl", r.ApiUrl},
                                                           {"AccessToken", r.AccessToken},
                                                           {"RouterUrl", r.RouterUrl},
                                                           {"ExpiresIn", r.ExpiresIn},
                                                       });
}

Result<authResponse> decodeAuthResponse(std::string_view body) {
  Result<Json> j = parseJson(body);
  if (!j.ok()) return j.error();
  authResponse r;
  // A null body passes as an empty response, which interpretAuthReply then rejects as incomplete.
  if (j->is_null()) return r;
  if (!j->is_object()) {
    return Error::New(gofmt::sprintf("the reply is a JSON %s, not an object", j->type_name()));
  }
  const Json& o = *j;
  // The list runs all the decoders, in the order written, before the loop looks at a result. With
  // several bad fields the first one listed is reported.
  for (Error err :
       {decodeString(o, "mode", r.Mode), decodeInt(o, "shard_id", r.ShardId),
        decodeString(o, "token_type", r.TokenType), decodeString(o, "api_url", r.ApiUrl),
        decodeString(o, "access_token", r.AccessToken), decodeString(o, "router_url", r.RouterUrl),
        decodeInt(o, "expires_in", r.ExpiresIn)}) {
    if (err) return err;
  }
  return r;
}

Result<AuthGrant> interpretAuthReply(std::string_view body) {
  Result<authResponse> ar = decodeAuthResponse(body);
  if (!ar.ok()) return Error::New(gofmt::sprintf("cannot parse JSON response: %s", ar.error()));
  if (ar->AccessToken.empty() || ar->RouterUrl.empty() || ar->ApiUrl.empty()) {
    authResponse shown = *ar;
    // The message shows both the raw body and the decoded struct, so the token has to go from
    // each. The decoded token is searched for in the text as well, after hideAccessToken has been
    // over it.
    std::string text = hideAccessToken(std::string(body));
    if (!shown.AccessToken.empty()) {
      replaceAll(text, shown.AccessToken, "<hidden>");
      shown.AccessToken = "<hidden>";
    }
    return Error::New(gofmt::sprintf("incomplete auth response: %s ---> %#v", text, shown));
  }
  AuthGrant grant;
  grant.token = ar->AccessToken;
  // A lifetime of 10000000000 becomes 4294967296, about 4.3e18 ns, which still fits a signed
  // 64-bit count. Zero or a negative number is accepted and gives a token that has already
  // expired.
  grant.expiresIn = std::clamp(ar->ExpiresIn, -kMaxLifetimeSeconds, kMaxLifetimeSeconds);
  Result<net::Url> api = hostUrl(ar->ApiUrl);
  if (!api.ok()) return Error::New(gofmt::sprintf("cannot parse API URL: %s", api.error()));
  Result<net::Url> router = hostUrl(ar->RouterUrl);
  if (!router.ok()) {
    return Error::New(gofmt::sprintf("cannot parse Websocket URL: %s", router.error()));
  }
  grant.api = std::move(api).value();
  grant.router = std::move(router).value();
  return grant;
}

// ---- authentication of the client -------------------------------------------------------------

void client::setCredentials(const std::string& clientId, const std::string& clientSecret) {
  std::lock_guard<std::mutex> lock(mu_);
  clientId_ = clientId;
  clientSecret_ = clientSecret;
}

// The first call starts the thread; a later one only replaces the credentials, which the loop
// picks up at its next request. setCredentials locks mu_ itself and std::mutex is not recursive,
// so it must return before the lock is taken here.
void client::StartAuth(const std::string& clientId, const std::string& clientSecret) {
  setCredentials(clientId, clientSecret);
  std::lock_guard<std::mutex> lock(mu_);
  if (authThread_.joinable()) return;
  authThread_ = std::thread([this] {
    setThreadName("wdl-auth");
    authLoop();
  });
}

// One timer serves the whole loop, so back-off carries over from attempt to attempt.
void client::authLoop() {
  requestTimer timer(clock_, log_, stop_.get_token());
  while (!Stopped()) doAuthWithBackoff(timer);
}

bool client::AuthOK() {
  std::lock_guard<std::mutex> lock(mu_);
  return authExpires_ > clock_.now();
}

// Negative once the token has expired.
Clock::Duration client::authExpiresIn() {
  std::lock_guard<std::mutex> lock(mu_);
  return authExpires_ - clock_.now();
}

Error client::ReAuthenticate() { return authenticate().error; }

void client::doAuthWithBackoff(requestTimer& timer) {
  if (!timer.notBefore()) return;
  Clock::TimePoint start = clock_.now();
  AuthOutcome outcome = authenticate();
  if (outcome.error) {
    log_.printf("Oauth failure: %s", outcome.error);
    timer.addBackoff(start, outcome.timedOut);
  } else {
    timer.cancelBackoff(start);
  }
  // A short-lived token is renewed at the timer's pace; a longer one at half its remaining life.
  Clock::Duration remaining = authExpiresIn();
  // This runs after a failure too. The old expiry is then still in place, so a token with 1800 s
  // left puts the next attempt at least 900 s ahead.
  if (remaining <= std::chrono::seconds(600)) return;
  Clock::TimePoint renew = clock_.after(remaining / 2);
  log_.printf("Next auth not before %s\n", rfc3339Nano(clock_.wallAt(renew)));
  // The renewal time can only push the next attempt later; a later time already set by the
  // back-off stays.
  if (timer.next() < renew) timer.notBeforeTime(renew);
}

// Each failure returns before the fields at the end are written, so the earlier token and hosts
// stay in use until a request succeeds.
AuthOutcome client::authenticate() {
  Clock::WallTime t0 = clock_.wallNow();
  std::string id, secret;
  {
    // Copies are taken so that mu_ is not held during the request, which may block for long.
    std::lock_guard<std::mutex> lock(mu_);
    id = clientId_;
    secret = clientSecret_;
  }
  // The credentials are form-escaped; alphanumeric ones go out byte for byte as before.
  std::string body = gofmt::sprintf(
      "grant_type=client_credentials&client_id=%s&client_secret=%s&p_x_version=%d&"
      "wendrel_version=%s",
      queryEscape(id), queryEscape(secret), kProtocolVersion, wdVersion_);
  Posted posted =
      post(makeURL("/api/oauth2"), "application/x-www-form-urlencoded", body, LogTo::StandardLog);
  // Only a transport failure passes on timedOut, which addBackoff receives; the error returns
  // below set just the error.
  if (!posted.response.ok()) return {posted.response.error(), posted.timedOut};
  net::HttpResponse& resp = **posted.response;

  if (resp.statusCode == 400) return {Error::New("Invalid oauth credentials")};
  if (resp.statusCode != 200) {
    // A read error is not reported here: whatever bytes arrived are shown, and with none the
    // status stands alone.
    LimitedRead text = resp.body ? ReadLimited(*resp.body, kBodyLimit) : LimitedRead{};
    if (!text.bytes.empty()) {
      return {Error::New(
          gofmt::sprintf("%s (%d). Server says <<%s>>", resp.status, resp.statusCode, text.bytes))};
    }
    return {Error::New(gofmt::sprintf("%s (%d)", resp.status, resp.statusCode))};
  }

  std::string contentType = resp.headers.get("Content-Type");
  // A prefix match, so "application/json; charset=utf-8" passes too.
  if (contentType.rfind("application/json", 0) != 0) {
    return {Error::New(gofmt::sprintf("got %s instead of application/json", contentType))};
  }
  checkTimeOffset(resp, t0);
  LimitedRead text = resp.body ? ReadLimited(*resp.body, kBodyLimit) : LimitedRead{};
  if (text.error) {
    return {Error::New(gofmt::sprintf("cannot parse JSON response: %s", text.error))};
  }
  Result<AuthGrant> grant = interpretAuthReply(text.bytes);
  if (!grant.ok()) return {grant.error()};

  const std::string& host = grant->api.host;
  // httpServer() locks mu_ itself, so this comparison must come before the lock below.
  if (host != httpServer()) log_.printf("OAuth redirects to: %#v\n", host);
  std::lock_guard<std::mutex> lock(mu_);
  authToken_ = grant->token;
  authExpires_ = clock_.now() + std::chrono::seconds(grant->expiresIn);
  httpServer_ = host;
  wsServer_ = grant->router.host;
  // Uses the copies that were sent, so the id fits the granted token even if StartAuth has
  // replaced the credentials meanwhile.
  agentId_ = gofmt::sprintf("px-instance-%x-%s", gofmt::Value::Bytes(os::sha1(secret)), id);
  return {};
}

}  // namespace wdl::pxclient
