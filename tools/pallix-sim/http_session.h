// One HTTP connection of the listeners, plain or TLS, from its first request to its close: each
// request goes to Sim::handle, and a router upgrade becomes a router session. Each stream type is
// compiled in a file of its own (http_session_plain.cc, http_session_tls.cc, and the same for the
// router sessions): the coroutines over Beast's HTTP and WebSocket streams are the heaviest code
// of the simulator to compile, and one file holding them all took minutes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstdint>

#include "sim.h"

namespace wdl::sim {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

boost::asio::awaitable<void> serveHttp(Sim& sim, boost::beast::tcp_stream stream, bool metrovaHost);
boost::asio::awaitable<void> serveHttp(Sim& sim, TlsStream stream, bool metrovaHost);

// The router WebSocket of connection id, accepted on the upgrade request req
// (router_connection.h).
boost::asio::awaitable<void> runRouterSession(Sim& sim, uint64_t id,
                                              boost::beast::tcp_stream stream, HttpRequest req);
boost::asio::awaitable<void> runRouterSession(Sim& sim, uint64_t id, TlsStream stream,
                                              HttpRequest req);

}  // namespace wdl::sim
