// The WebSocket client on Boost.Beast: TLS for wss:// (peer certificate and host name verified
// against the system store plus SSL_CERT_FILE), plain TCP for ws://.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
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

// When the connect phase of a connection must be over (real time); nullopt: no limit.
using ConnectDeadline = std::optional<std::chrono::steady_clock::time_point>;

// Opens the network connection that carries the WebSocket: `network` is "tcp" and `address` is
// host:port. The socket is bound to `ioc`, which the connection then runs. Every step ends by the
// deadline; one still waiting then fails as a time-out ("i/o timeout", Error::timedOut()).
using WSNetDial =
    std::function<NetDialResult(boost::asio::io_context& ioc, const std::string& network,
                                const std::string& address, ConnectDeadline deadline)>;

// Per-connection buffer sizes and the default incoming message limit.
inline constexpr size_t kWSReadBufferBytes = 102400;
inline constexpr size_t kWSWriteBufferBytes = 102400;

// A dialer that opens its network connections with `netDial` and reads deadlines from `clock`
// (a deadline is turned into a real wait of deadline - clock.now()). Read and write buffers
// are 102400 bytes each. With a connect time-out, the whole connect phase of each Dial (the
// network dial, a proxy's CONNECT exchange, the TLS and WebSocket handshakes) must be over that
// long after it began, else it fails as a time-out; zero: no limit.
std::shared_ptr<WSDialer> createWSDialer(WSNetDial netDial, Clock& clock,
                                         std::chrono::milliseconds connectTimeout = {});

// A plain TCP connection to host:port (host names resolved, each address tried in turn).
NetDialResult dialTcp(boost::asio::io_context& ioc, const std::string& address,
                      ConnectDeadline deadline = std::nullopt);

// Runs the asynchronous operation that `start` begins (given a completion handler taking the
// error code first) on `ioc`, which no other thread runs, until it ends or the deadline passes.
// At the deadline `socket` is closed, which ends the operation, and the result is
// boost::asio::error::timed_out.
template <class Start>
boost::system::error_code runUntilDeadline(boost::asio::io_context& ioc,
                                           boost::asio::ip::tcp::socket& socket,
                                           ConnectDeadline deadline, Start&& start) {
  std::optional<boost::system::error_code> result;
  start([&result](boost::system::error_code ec, auto&&...) { result = ec; });
  ioc.restart();
  // One handler at a time: the context may hold other work (a connection's work guard), so
  // running until it has none could outlast the operation by far.
  while (!result) {
    if ((deadline ? ioc.run_one_until(*deadline) : ioc.run_one()) == 0) break;
  }
  if (result) return *result;
  boost::system::error_code ignored;
  socket.close(ignored);
  ioc.restart();
  while (!result && ioc.run_one() > 0) {
  }  // the aborted operation's handler
  return boost::asio::error::timed_out;
}

}  // namespace wdl::net
