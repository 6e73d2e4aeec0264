/*
 * Starts a router session over TLS: makes the shared session and awaits run, the one member
 * function compiled here.
 */
#include "router_session_tls.h"

namespace wdl::sim {

template boost::asio::awaitable<void> RouterSession<TlsStream>::run(HttpRequest req);

boost::asio::awaitable<void> runRouterSession(Sim& sim, uint64_t id, TlsStream stream,
                                              HttpRequest req) {
  auto session = std::make_shared<RouterSession<TlsStream>>(sim, id, std::move(stream));
  co_await session->run(std::move(req));
}

}  // namespace wdl::sim
