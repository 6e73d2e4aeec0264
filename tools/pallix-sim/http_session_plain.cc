/*
 * Runs the shared request loop over an unencrypted TCP stream, naming its scheme "http".
 */
#include "http_exchange.h"

namespace wdl::sim {

boost::asio::awaitable<void> serveHttp(Sim& sim, boost::beast::tcp_stream stream,
                                       bool metrovaHost) {
  return serveRequests(sim, std::move(stream), "http", metrovaHost);
}

}  // namespace wdl::sim
