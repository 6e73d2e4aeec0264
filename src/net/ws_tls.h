// The TLS client context of the router WebSocket.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "base/error.h"

namespace wdl::net {

// TLS 1.2 or later, peers verified against the system's trusted certificates. SSL_CERT_FILE,
// when set, names a PEM file of CA certificates trusted in addition to the system's; a file it
// names that cannot be loaded is an error.
Result<std::shared_ptr<boost::asio::ssl::context>> wsTlsClientContext();

}  // namespace wdl::net
