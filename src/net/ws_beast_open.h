// Opening the router WebSocket over a socket already connected to the peer: the TLS handshake
// (wss), the upgrade, then the connection's I/O thread. One function per stream type, each
// compiled in a file of its own.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "net/url.h"
#include "net/ws_dialer.h"

namespace wdl::net::wsbeast {

// `ioc` runs the connection (it was dialed on it) and no other thread runs it yet.
WSDialResult openPlain(Clock& clock, std::unique_ptr<boost::asio::io_context> ioc,
                       boost::asio::ip::tcp::socket socket, const Url& url, const Headers& headers,
                       ConnectDeadline deadline);
WSDialResult openTls(Clock& clock, std::unique_ptr<boost::asio::io_context> ioc,
                     boost::asio::ip::tcp::socket socket, const Url& url, const Headers& headers,
                     ConnectDeadline deadline);

}  // namespace wdl::net::wsbeast
