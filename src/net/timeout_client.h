// HTTP clients for services that must answer quickly and are never reached through a proxy
// (the cloud's metadata service).
#pragma once

#include <chrono>
#include <memory>

#include "net/http_client.h"

namespace wdl::net {

// A connection policy: open the connection within `connectTimeout`, then give all reading and
// writing on it one absolute deadline, `readWriteTimeout` after the moment of connecting.
Dialer TimeoutDialer(std::chrono::milliseconds connectTimeout,
                     std::chrono::milliseconds readWriteTimeout);

// A client that connects only through TimeoutDialer's policy: no proxy (whatever the environment
// says), no overall time-out beyond the dialer's deadline, and a fresh connection per request so
// each request gets its own deadline. Redirects are followed as usual.
std::shared_ptr<HttpClient> NewTimeoutClient(std::chrono::milliseconds connectTimeout,
                                             std::chrono::milliseconds readWriteTimeout);

}  // namespace wdl::net
