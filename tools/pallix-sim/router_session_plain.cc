/*
 * Compiles every member of the router session for plain TCP and runs one, made by make_shared
 * because run calls shared_from_this.
 */
#include "http_session.h"
#include "router_connection_impl.h"

namespace wdl::sim {

template class RouterSession<boost::beast::tcp_stream>;

boost::asio::awaitable<void> runRouterSession(Sim& sim, uint64_t id,
                                              boost::beast::tcp_stream stream, HttpRequest req) {
  auto session =
      std::make_shared<RouterSession<boost::beast::tcp_stream>>(sim, id, std::move(stream));
  co_await session->run(std::move(req));
}

}  // namespace wdl::sim
