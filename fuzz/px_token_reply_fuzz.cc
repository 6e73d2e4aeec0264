// The token reply decoder: any body gives a grant or one of its error texts, and an error never
// shows the access token: the same reply with a sentinel for its token gives the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "pxclient/auth_reply.h"

namespace {

constexpr std::string_view kSentinel = "SENTINEL0TOKEN";

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  wdl::Result<wdl::pxclient::AuthGrant> grant = wdl::pxclient::interpretAuthReply(body);
  if (grant.ok()) {
    if (grant->token.empty() || grant->api.host.empty() || grant->router.host.empty()) std::abort();
    return 0;
  }
  // The reply again as JSON text, once with its token and once with the sentinel in its place.
  // Only a token whose text appears nowhere else in the reply (keys, other values) can be told
  // apart this way; any other reply proves nothing.
  nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
  if (!reply.is_object()) return 0;
  auto token = reply.find("access_token");
  if (token == reply.end() || !token->is_string() || token->get<std::string>().empty()) return 0;
  std::string withToken = reply.dump();
  std::string tokenText = token->dump();
  tokenText = tokenText.substr(1, tokenText.size() - 2);  // as it stands in the text
  if (occurrences(withToken, tokenText) != 1 || withToken.find(kSentinel) != std::string::npos) {
    return 0;
  }
  *token = std::string(kSentinel);
  std::string withSentinel = reply.dump();
  wdl::Result<wdl::pxclient::AuthGrant> first = wdl::pxclient::interpretAuthReply(withToken);
  wdl::Result<wdl::pxclient::AuthGrant> second = wdl::pxclient::interpretAuthReply(withSentinel);
  if (first.ok() != second.ok()) std::abort();
  if (!first.ok() && first.error().message() != second.error().message()) std::abort();
  return 0;
}
