// The token reply of the OAuth client-credentials grant and how it is checked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/printf_format.h"
#include "net/url.h"

namespace wdl::pxclient {

// The token reply; keys other than these are ignored.
struct authResponse {
  std::string Mode;         // "mode", not used
  int64_t ShardId = 0;      // "shard_id", not used
  std::string TokenType;    // "token_type", not used
  std::string ApiUrl;       // "api_url": the API host to use from now on
  std::string AccessToken;  // "access_token": the bearer token
  std::string RouterUrl;    // "router_url": the router to use from now on
  int64_t ExpiresIn = 0;    // "expires_in": lifetime in seconds
};
printf_format::Value toFormatValue(const authResponse& r);

// Decodes the reply body: a JSON object (or null) whose known keys hold a string or an integer as
// above, or null.
Result<authResponse> decodeAuthResponse(std::string_view body);

// What a good token reply grants.
struct AuthGrant {
  std::string token;
  int64_t expiresIn = 0;
  net::Url api;
  net::Url router;
};

// Checks a 200 token reply's body. Fails with "cannot parse JSON response: %s", "incomplete auth
// response: %s ---> %#v" (the access token hidden in both), "cannot parse API URL: %s" or "cannot
// parse Websocket URL: %s". A URL without a host counts as one that does not parse: every later
// request would go to it.
Result<AuthGrant> interpretAuthReply(std::string_view body);

}  // namespace wdl::pxclient
