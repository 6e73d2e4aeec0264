// The listeners: HTTPS (the API, the router and the control API) and plain HTTP (the metadata
// service, the router in plain mode and the control API). Each connection is a coroutine on its
// own strand; the request handling itself is Sim::handle.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <string>

#include "base/error.h"
#include "sim.h"

namespace wdl::sim {

// A listening socket on address:port (port 0: any free port).
Result<boost::asio::ip::tcp::acceptor> openListener(boost::asio::io_context& ioc,
                                                    const std::string& address, uint16_t port);

// Accepts connections until the io_context stops. With tls, every connection speaks TLS.
void serve(Sim& sim, boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ssl::context* tls);

}  // namespace wdl::sim
