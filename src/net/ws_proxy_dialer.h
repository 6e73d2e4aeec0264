// The network dial of the router WebSocket: direct, or through an HTTP proxy with CONNECT.
#pragma once

#include <optional>

#include "net/url.h"
#include "net/ws_dialer.h"

namespace wdl::net {

// Without a proxy: plain TCP to the address. With one: TCP to the proxy, then a CONNECT tunnel
// to the address, with Basic proxy credentials when the proxy URL has a user name. A refusal
// fails with the reason phrase of the proxy's status line (for 407: "Proxy Authentication
// Required").
WSNetDial wsProxyDialer(std::optional<Url> proxy);

}  // namespace wdl::net
