// The TLS client context of the router WebSocket.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "base/error.h"

namespace wdl::net {

// TLS 1.2 or later, peers verified against the system's trusted certificates plus those of the
// file named by SSL_CERT_FILE, when set (so a private CA can be trusted in addition, not
// instead). A file named by SSL_CERT_FILE that cannot be loaded is an error.
Result<std::shared_ptr<boost::asio::ssl::context>> wsTlsClientContext();

}  // namespace wdl::net
