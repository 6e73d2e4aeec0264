#include "base/proxy_password.h"

#include <re2/re2.h>

#include "base/printf_format.h"
#include "base/strings.h"

namespace wdl {

std::string replacePassword(const std::string& text) {
  static const RE2 credentials("(http(s)?://)?([^:]+):(.*)@");
  std::string shown = text;
  RE2::GlobalReplace(&shown, credentials, "\\1\\3:...@");
  return shown;
}

std::string hideProxyPassword(std::string message, const std::string& proxy) {
  size_t start = proxy.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t at = proxy.rfind('@');
  if (at == std::string::npos || at < start) return message;
  size_t colon = proxy.find(':', start);
  if (colon == std::string::npos || colon > at) return message;
  std::string password = proxy.substr(colon + 1, at - colon - 1);
  if (password.empty()) return message;
  std::string quoted = printf_format::sprintf("%q", password);
  replaceAll(message, quoted.substr(1, quoted.size() - 2), "...");
  replaceAll(message, password, "...");
  return message;
}

}  // namespace wdl
