#include "pxclient/proxy_url.h"

#include "base/printf_format.h"
#include "base/proxy_password.h"

namespace wdl::pxclient {

Result<net::Url> parseProxyUrl(const std::string& proxy) {
  Result<net::Url> u = net::parseUrl(proxy);
  if (!u.ok() || u->scheme.rfind("http", 0) != 0) {
    u = net::parseUrl("http://" + proxy);
    if (!u.ok()) {
      return Error::New(hideProxyPassword(
          printf_format::sprintf("Unable to parse proxy url %s: %s", proxy, u.error().message()),
          proxy));
    }
  }
  return u;
}

std::vector<std::pair<std::string, std::string>> proxyEnvironment(const std::string& proxy) {
  if (proxy.empty()) return {{"http_proxy", ""}};
  return {{"http_proxy", proxy}, {"https_proxy", proxy}};
}

}  // namespace wdl::pxclient
