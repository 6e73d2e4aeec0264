/*
 * Compiles the TLS session's read loop, awaited after the handshake.
 */
#include "router_session_tls.h"

namespace wdl::sim {

template boost::asio::awaitable<void> RouterSession<TlsStream>::readAll();

}  // namespace wdl::sim
