// The token reply decoder: any body gives a grant or one of its error texts, and an error never
// shows the access token.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pxclient/auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  wdl::Result<wdl::pxclient::AuthGrant> grant = wdl::pxclient::interpretAuthReply(body);
  if (grant.ok()) {
    if (grant->token.empty() || grant->api.host.empty() || grant->router.host.empty()) std::abort();
    return 0;
  }
  wdl::Result<wdl::pxclient::authResponse> decoded = wdl::pxclient::decodeAuthResponse(body);
  const std::string& message = grant.error().message();
  // A token long enough to be told apart from the rest of the text must not appear in it.
  if (decoded.ok() && decoded->AccessToken.size() >= 12 &&
      message.find(decoded->AccessToken) != std::string::npos &&
      decoded->ApiUrl.find(decoded->AccessToken) == std::string::npos &&
      decoded->RouterUrl.find(decoded->AccessToken) == std::string::npos &&
      decoded->Mode.find(decoded->AccessToken) == std::string::npos &&
      decoded->TokenType.find(decoded->AccessToken) == std::string::npos &&
      message.rfind("incomplete auth response: ", 0) == 0) {
    std::abort();
  }
  return 0;
}
