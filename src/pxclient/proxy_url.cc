#include "pxclient/proxy_url.h"

#include "base/gofmt.h"

namespace wdl::pxclient {

namespace {

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// The error names the proxy text, and the parse error quotes it again; a password in it must not
// reach the log, in its plain or its quoted form.
std::string hidePassword(std::string message, const std::string& proxy) {
  size_t start = proxy.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t at = proxy.rfind('@');
  if (at == std::string::npos || at < start) return message;
  size_t colon = proxy.find(':', start);
  if (colon == std::string::npos || colon > at) return message;
  std::string password = proxy.substr(colon + 1, at - colon - 1);
  if (password.empty()) return message;
  std::string quoted = gofmt::sprintf("%q", password);
  replaceAll(message, quoted.substr(1, quoted.size() - 2), "...");
  replaceAll(message, password, "...");
  return message;
}

}  // namespace

Result<net::Url> parseProxyUrl(const std::string& proxy) {
  Result<net::Url> u = net::parseUrl(proxy);
  if (!u.ok() || u->scheme.rfind("http", 0) != 0) {
    u = net::parseUrl("http://" + proxy);
    if (!u.ok()) {
      return Error::New(hidePassword(
          gofmt::sprintf("Unable to parse proxy url %s: %s", proxy, u.error().message()), proxy));
    }
  }
  return u;
}

}  // namespace wdl::pxclient
