/*
 * Runs the same request loop over a TLS stream, naming its scheme "https".
 */
#include <boost/beast/ssl.hpp>

#include "http_exchange.h"

namespace wdl::sim {

boost::asio::awaitable<void> serveHttp(Sim& sim, TlsStream stream, bool metrovaHost) {
  return serveRequests(sim, std::move(stream), "https", metrovaHost);
}

}  // namespace wdl::sim
