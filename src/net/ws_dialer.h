// The WebSocket client on Boost.Beast: TLS for wss:// (peer certificate and host name verified
// against the system store plus SSL_CERT_FILE), plain TCP for ws://.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "net/ws_connection.h"

namespace wdl::net {

// The network connection that carries a WebSocket, or why there is none.
struct NetDialResult {
  std::optional<boost::asio::ip::tcp::socket> socket;  // set exactly when error is none
  Error error;                                         // Error::timedOut() for a network time-out
};

// Opens the network connection that carries the WebSocket: `network` is "tcp" and `address` is
// host:port. The socket is bound to `ioc`, which the connection then runs.
using WSNetDial = std::function<NetDialResult(
    boost::asio::io_context& ioc, const std::string& network, const std::string& address)>;

// Per-connection buffer sizes and the default incoming message limit.
inline constexpr size_t kWSReadBufferBytes = 102400;
inline constexpr size_t kWSWriteBufferBytes = 102400;

// A dialer that opens its network connections with `netDial` and reads deadlines from `clock`
// (a deadline is turned into a real wait of deadline - clock.now()). Read and write buffers
// are 102400 bytes each; there is no handshake time-out of its own.
std::shared_ptr<WSDialer> createWSDialer(WSNetDial netDial, Clock& clock);

// A plain TCP connection to host:port (host names resolved, each address tried in turn).
NetDialResult dialTcp(boost::asio::io_context& ioc, const std::string& address);

}  // namespace wdl::net
