#include "pxclient/auth_reply.h"

#include <algorithm>

#include "base/json.h"
#include "base/strings.h"
#include "pxclient/http.h"

namespace wdl::pxclient {

namespace {

Error fieldError(const char* key, const char* want, const Json& got) {
  return Error::New(
      printf_format::sprintf("\"%s\" is a JSON %s, not %s", key, got.type_name(), want));
}

// Null is treated like a missing key: out keeps its value and no error is returned. Required
// fields are therefore checked later, by emptiness.
Error decodeString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_string()) return fieldError(key, "a string", *it);
  out = it->get<std::string>();
  return Error();
}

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
  // Signed values arrive here, so -5 is stored as it is. A number with a fraction, such as 1.5, is
  // no integer and falls through to the error.
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return Error();
  }
  return fieldError(key, "an integer", *it);
}

// A URL the client can send to: it parses and names a host.
Result<net::Url> hostUrl(const std::string& text) {
  Result<net::Url> u = net::parseUrl(text);
  if (u.ok() && u->host.empty())
    return Error::New(printf_format::sprintf("parse %q: no host in URL", text));
  return u;
}

void hideToken(std::string& text, const std::string& token) { replaceAll(text, token, "<hidden>"); }

// The reply body for an error text, without the token wherever it stands: in a key, a value or
// part of one, also in escaped form. The decoded reply is written out again with the token
// replaced in each of its texts, so the result does not depend on the token's own text; hiding
// it in the raw text instead would also hit the replacement and the reply's fixed words.
std::string bodyWithoutToken(std::string_view body, const std::string& token) {
  if (token.empty()) return std::string(body);
  Result<OrderedJson> reply = parseOrderedJson(body);
  if (!reply.ok()) return hideAccessToken(std::string(body));  // decoded once already
  auto hide = [&](auto& self, OrderedJson& value) -> void {
    if (value.is_string()) {
      hideToken(value.get_ref<std::string&>(), token);
    } else if (value.is_array()) {
      for (OrderedJson& item : value) self(self, item);
    } else if (value.is_object()) {
      OrderedJson hidden = OrderedJson::object();
      for (auto& [key, item] : value.items()) {
        std::string name = key;
        hideToken(name, token);
        self(self, item);
        hidden[name] = std::move(item);
      }
      value = std::move(hidden);
    }
  };
  hide(hide, *reply);
  return reply->dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// Token lifetimes beyond this are taken as this, so the expiry time stays representable.
constexpr int64_t kMaxLifetimeSeconds = int64_t{1} << 32;

}  // namespace

printf_format::Value toFormatValue(const authResponse& r) {
  return printf_format::Value::Struct("pxclient.authResponse", {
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
  if (j->is_null()) return r;
  if (!j->is_object()) {
    return Error::New(
        printf_format::sprintf("the reply is a JSON %s, not an object", j->type_name()));
  }
  const Json& o = *j;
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
  if (!ar.ok())
    return Error::New(printf_format::sprintf("cannot parse JSON response: %s", ar.error()));
  if (ar->AccessToken.empty() || ar->RouterUrl.empty() || ar->ApiUrl.empty()) {
    authResponse shown = *ar;
    for (std::string* field :
         {&shown.Mode, &shown.TokenType, &shown.ApiUrl, &shown.AccessToken, &shown.RouterUrl}) {
      hideToken(*field, ar->AccessToken);
    }
    return Error::New(printf_format::sprintf("incomplete auth response: %s ---> %#v",
                                     bodyWithoutToken(body, ar->AccessToken), shown));
  }
  AuthGrant grant;
  grant.token = ar->AccessToken;
  grant.expiresIn = std::clamp(ar->ExpiresIn, -kMaxLifetimeSeconds, kMaxLifetimeSeconds);
  Result<net::Url> api = hostUrl(ar->ApiUrl);
  if (!api.ok()) return Error::New(printf_format::sprintf("cannot parse API URL: %s", api.error()));
  Result<net::Url> router = hostUrl(ar->RouterUrl);
  if (!router.ok()) {
    return Error::New(printf_format::sprintf("cannot parse Websocket URL: %s", router.error()));
  }
  grant.api = std::move(api).value();
  grant.router = std::move(router).value();
  return grant;
}

}  // namespace wdl::pxclient
