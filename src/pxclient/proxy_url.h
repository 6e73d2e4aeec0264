// The outbound proxy setting as an operator writes it: a URL, or host:port without a scheme.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/url.h"

namespace wdl::pxclient {

// Parses the text as a URL; when that fails or its scheme does not begin with "http", as "http://"
// + the text. Fails with "Unable to parse proxy url %s: %s", with any password in the text shown as
// "...".
Result<net::Url> parseProxyUrl(const std::string& proxy);

// The environment variables that carry the proxy setting to what reads it from there (downloads,
// the keep-alive client, child processes): http_proxy always (empty when there is no proxy), and
// https_proxy with the same value beside it when there is one.
std::vector<std::pair<std::string, std::string>> proxyEnvironment(const std::string& proxy);

}  // namespace wdl::pxclient
