/*
 * Compiles the TLS session's handshake, which run awaits first.
 */
#include "router_session_tls.h"

namespace wdl::sim {

template boost::asio::awaitable<bool> RouterSession<TlsStream>::accept(HttpRequest req);

}  // namespace wdl::sim
