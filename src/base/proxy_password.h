// Proxy settings shown in logs and errors: their passwords hidden.
#pragma once

#include <string>

namespace wdl {

// A proxy URL fit for the log: "user:password@" becomes "user:...@" (scheme kept); text without
// credentials is returned unchanged.
std::string replacePassword(const std::string& text);

// The message with the password of the proxy setting `proxy` ([scheme://]user:password@host)
// replaced by "...", both as written and as a quoted string would escape it (a parse error quotes
// the text it refuses). A setting without a password leaves the message unchanged.
std::string hideProxyPassword(std::string message, const std::string& proxy);

}  // namespace wdl
