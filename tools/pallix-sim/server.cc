/*
 * Opens listening sockets and runs the coroutines that accept connections and pass them to
 * serveHttp. serve starts acceptLoop on the acceptor's executor and returns at once, so nothing is
 * accepted until the io_context runs. acceptLoop starts a separate serveConnection per socket,
 * which does the TLS handshake first when a context is given. The Sim, the acceptor and the TLS
 * context are held by reference or pointer and must outlive these coroutines.
 */
#include "server.h"

#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include "http_session.h"

namespace wdl::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Makes awaited operations return their error code as a value instead of throwing, which the ec
// checks below rely on.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

asio::awaitable<void> serveConnection(Sim& sim, tcp::socket socket, asio::ssl::context* tls,
                                      bool metrovaHost) {
  beast::tcp_stream tcpStream(std::move(socket));
  if (!tls) {
    co_await serveHttp(sim, std::move(tcpStream), metrovaHost);
    co_return;
  }
  TlsStream stream(std::move(tcpStream), *tls);
  // Without a deadline, a client that connects and then stays silent would hold this coroutine for
  // good.
  beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (ec) {
    sim.log("TLS handshake failed: " + ec.message());
    co_return;
  }
  co_await serveHttp(sim, std::move(stream), metrovaHost);
}

asio::awaitable<void> acceptLoop(Sim& sim, tcp::acceptor& acceptor, asio::ssl::context* tls,
                                 bool metrovaHost) {
  for (;;) {
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kTuple);
    // Closing or cancelling the acceptor ends the loop; other errors are logged and accepting goes
    // on.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      sim.log("accept failed: " + ec.message());
      continue;
    }
    // Taken before the call because the socket is moved in the same argument list, where the
    // evaluation order is not fixed.
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serveConnection(sim, tcp::socket(std::move(socket)), tls, metrovaHost),
                   [&sim](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       sim.log(std::string("connection ended by an error: ") + ex.what());
                     }
                   });
  }
}

}  // namespace

Result<tcp::acceptor> openListener(asio::io_context& ioc, const std::string& address,
                                   uint16_t port) {
  beast::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return Error::New("bad listen address " + address + ": " + ec.message());
  tcp::acceptor acceptor(ioc);
  tcp::endpoint endpoint(ip, port);
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec holds the first failure. The option
  // has to be set before bind to affect it.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Error::New("cannot listen on " + address + ":" + std::to_string(port) + ": " +
                      ec.message());
  }
  return acceptor;
}

void serve(Sim& sim, tcp::acceptor& acceptor, asio::ssl::context* tls, bool metrovaHost) {
  asio::co_spawn(acceptor.get_executor(), acceptLoop(sim, acceptor, tls, metrovaHost),
                 asio::detached);
}

}  // namespace wdl::sim
