// The listeners: HTTPS (the API, the router and the control API), plain HTTP (the metadata
// service, the router in plain mode and the control API) and the Metrova host (HTTPS). Each connection is a coroutine on its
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

// Accepts connections until the io_context stops. With tls, every connection speaks TLS. The
// Metrova host serves only the time-series endpoints and the control API.
void serve(Sim& sim, boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ssl::context* tls,
           bool metrovaHost = false);

}  // namespace wdl::sim
