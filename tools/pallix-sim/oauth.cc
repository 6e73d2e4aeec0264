// POST /api/oauth2: the client-credentials grant. Issues a bearer token for the scenario's
// credentials and names this simulator as the API host and the router; the control API can make
// it answer with each of the failures the agent must survive.
#include <openssl/rand.h>

#include "form.h"
#include "routes.h"

namespace wdl::sim {

namespace {

// Gives two lowercase digits per byte, so the 24 bytes of a token become 48 characters. A failing
// generator throws, and Sim::handleLocked turns that into a 500 answer.
std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), int(bytes)) != 1) {
    throw std::runtime_error("no random bytes for a token");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : raw) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return hex;
}

Response oauthError(const std::string& error, const std::string& description) {
  return jsonResponse(400, {{"error", error}, {"error_description", "pallix-sim: " + description}});
}

// The API host the agent used, when it is one of our names; a "redirect" names the other one.
std::string apiHost(const Call& call, bool redirect) {
  const std::string& ours = call.st.hosts.https;  // "127.0.0.1:PORT"
  std::string port = ours.substr(ours.rfind(':'));
  std::string asked = call.req.header("Host");
  bool viaLocalhost = asked == "localhost" + port;
  if (redirect) return (viaLocalhost ? "127.0.0.1" : "localhost") + port;
  return viaLocalhost ? asked : ours;
}

// Stores the token before answering, since checkBearer accepts only values it finds in st.tokens.
Response issueToken(Call& call, const ClientCredentials& client, bool redirect) {
  State& st = call.st;
  IssuedToken t;
  t.seq = st.tokens.size() + 1;
  t.value = randomHex(24);
  t.clientId = client.id;
  t.expires = call.clock.wallNow() + std::chrono::seconds(st.oauth.tokenLifetime);
  st.tokens.push_back(t);
  st.fleet.tokenIssues.push_back(call.clock.wallNow());

  std::string host = apiHost(call, redirect);
  // A URL configured in st.oauth replaces the derived one, each independently of the other. The
  // derived ones share the host picked above, so a redirect moves both.
  Json reply = {
      {"access_token", t.value},
      {"token_type", "bearer"},
      {"expires_in", st.oauth.tokenLifetime},
      {"api_url", st.oauth.apiUrl.empty() ? "https://" + host : st.oauth.apiUrl},
      {"router_url", st.oauth.routerUrl.empty() ? "wss://" + host + "/router" : st.oauth.routerUrl},
      {"mode", "instance"},
      {"shard_id", 1},
  };
  return jsonResponse(200, reply);
}

// The form checks run before the mode is looked at. A malformed request is therefore refused alike
// in every mode, and it neither uses up the remaining count nor gets the shifted Date header.
Response token(Call& call) {
  State& st = call.st;
  auto form = readForm(call.req);
  if (!form.ok()) return oauthError("invalid_request", form.error().message());
  const FormField* grant = findField(*form, "grant_type");
  if (!grant || !fieldEquals(*grant, "client_credentials")) {
    return oauthError("unsupported_grant_type", "grant_type must be client_credentials");
  }
  // Only the presence of these fields is checked here. The loop over the clients below
  // dereferences findField without a test and relies on it.
  for (const char* required : {"client_id", "client_secret", "p_x_version", "wendrel_version"}) {
    if (!findField(*form, required)) {
      return oauthError("invalid_request", std::string("missing form field ") + required);
    }
  }

  const std::string mode = st.oauth.mode;
  Response r;
  if (mode == "invalid_credentials") {
    r = oauthError("invalid_client", "credentials refused on demand");
  } else if (mode == "unauthorized") {
    r = textResponse(401, "pallix-sim: not authorized (on demand)");
  } else if (mode == "unauthorized_empty") {
    r = emptyResponse(401);
  } else if (mode == "html") {
    r = textResponse(200, "<html><body><h1>Pallix sign-in</h1></body></html>");
    r.contentType = "text/html; charset=utf-8";
  } else if (mode == "incomplete") {
    // Leaves out router_url, among others. The token is not added to st.tokens, so checkBearer
    // would refuse it as unknown.
    r = jsonResponse(200, {{"access_token", "incomplete-" + randomHex(8)},
                           {"api_url", "https://" + apiHost(call, false)},
                           {"expires_in", st.oauth.tokenLifetime}});
  } else {
    // Reached by "normal", "redirect" and any mode text not listed above.
    const ClientCredentials* client = nullptr;
    for (const ClientCredentials& c : st.scenario.clients) {
      if (fieldEquals(*findField(*form, "client_id"), c.id) &&
          fieldEquals(*findField(*form, "client_secret"), c.secret)) {
        client = &c;
      }
    }
    // Returns before the countdown, so a wrong credential does not use up one of the remaining
    // answers.
    if (!client) return oauthError("invalid_client", "unknown client_id or wrong client_secret");
    r = issueToken(call, *client, mode == "redirect");
  }
  // Counts down only from a positive number: with 2, the first answer leaves 1 and the second
  // restores normal behaviour. Zero or less keeps the mode until it is changed. The reply is built
  // by now, so the last counted answer still carries the configured URLs.
  if (st.oauth.remaining > 0 && --st.oauth.remaining == 0) {
    st.oauth.mode = "normal";
    st.oauth.apiUrl.clear();
    st.oauth.routerUrl.clear();
    st.oauth.remaining = -1;
  }
  // The offset shifts only the header the agent sees; the expiry stored with the token stays on
  // the simulator's clock.
  r.headers.emplace_back(
      "Date", httpDate(call.clock.wallNow() + std::chrono::seconds(st.oauth.dateOffset)));
  return r;
}

}  // namespace

// The scheme name is compared without regard to case, and the rest is returned unchanged. "Bearer
// " with nothing after it counts as no token.
std::string bearerToken(const Request& req) {
  std::string auth = req.header("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  if (auth.size() <= kPrefix.size() || !iequals(auth.substr(0, kPrefix.size()), kPrefix)) return "";
  return auth.substr(kPrefix.size());
}

// The caller must pass both pointers as null: they are assigned only on a match, and the test for
// an unknown token depends on that.
std::optional<Response> checkBearer(State& st, const Request& req, Clock& clock,
                                    const IssuedToken*& token, const ClientCredentials*& client) {
  std::string value = bearerToken(req);
  if (value.empty()) return textResponse(401, "pallix-sim: missing bearer token");
  for (const IssuedToken& t : st.tokens) {
    if (t.value == value) token = &t;
  }
  if (!token) return textResponse(401, "pallix-sim: unknown bearer token");
  std::string seq = "#" + std::to_string(token->seq);
  if (token->revoked) return textResponse(401, "pallix-sim: bearer token " + seq + " was revoked");
  // The expiry moment itself is already too late: a token issued at second 1000 for 60 seconds
  // works at 1059 and is refused at 1060.
  if (token->expires <= clock.wallNow()) {
    return textResponse(401, "pallix-sim: bearer token " + seq + " has expired");
  }
  for (const ClientCredentials& c : st.scenario.clients) {
    if (c.id == token->clientId) client = &c;
  }
  std::string account = req.header("X-Account");
  // A missing header passes, but one sent empty is compared like any other value.
  if (req.hasHeader("X-Account") && account != st.scenario.account) {
    return textResponse(403, "pallix-sim: X-Account \"" + account + "\" is not the account \"" +
                                 st.scenario.account + "\"");
  }
  return std::nullopt;
}

void addOauthRoutes(Routes& routes) {
  routes.push_back({"POST", "/api/oauth2", false, Access::kPublic, token});
}

}  // namespace wdl::sim
