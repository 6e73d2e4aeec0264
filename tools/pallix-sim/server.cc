#include "server.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "router_connection.h"

namespace wdl::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// An append carries at most 1 MiB of text, escaped up to three times its size.
constexpr size_t kBodyLimit = 16 * 1024 * 1024;
constexpr auto kIdleTimeout = std::chrono::seconds(300);
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

std::string endpointText(const tcp::socket& socket) {
  beast::error_code ec;
  tcp::endpoint far = socket.remote_endpoint(ec);
  if (ec) return "";
  return far.address().to_string() + ":" + std::to_string(far.port());
}

Request toRequest(const http::request<http::string_body>& req, const char* scheme,
                  bool metrovaHost) {
  Request r;
  r.scheme = scheme;
  r.metrovaHost = metrovaHost;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
  for (const auto& field : req) {
    r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  r.body = req.body();
  r.websocketUpgrade = beast::websocket::is_upgrade(req);
  return r;
}

http::response<http::string_body> toBeast(const Response& in, unsigned version, bool keepAlive) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(in.status);
  if (!in.reason.empty()) {
    res.reason(in.reason);
  } else if (http::obsolete_reason(res.result()) == "<unknown-status>") {
    res.reason("Unknown Status");
  }
  res.set(http::field::server, "pallix-sim");
  bool hasDate = false;
  for (const auto& [name, value] : in.headers) {
    res.insert(name, value);
    hasDate = hasDate || iequals(name, "Date");
  }
  if (!hasDate) res.set(http::field::date, httpDate(std::chrono::system_clock::now()));
  if (!in.contentType.empty()) res.set(http::field::content_type, in.contentType);
  // These statuses carry no body; the framing library refuses one.
  bool bodiless = in.status / 100 == 1 || in.status == 204 || in.status == 304;
  if (!bodiless) res.body() = in.body;
  res.keep_alive(keepAlive);
  res.prepare_payload();
  return res;
}

// A request that cannot be parsed is answered with what was wrong; 0 for other read errors.
unsigned parseErrorStatus(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_target).category()) return 0;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return 0;
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::header_limit) return 431;
  return 400;
}

asio::awaitable<void> closeStream(beast::tcp_stream& s) {
  beast::error_code ignored;
  s.socket().shutdown(tcp::socket::shutdown_send, ignored);
  co_return;
}

asio::awaitable<void> closeStream(TlsStream& s) {
  beast::get_lowest_layer(s).expires_after(std::chrono::seconds(2));
  co_await s.async_shutdown(kTuple);
}

// Writes the response as its delivery says; false when the connection is dropped on purpose or
// by the peer.
template <class Stream>
asio::awaitable<bool> writeShaped(Stream& stream, http::response<http::string_body>& res,
                                  const BodyDelivery& delivery) {
  http::response_serializer<http::string_body> serializer(res);
  auto [headerError, headerBytes] = co_await http::async_write_header(stream, serializer, kTuple);
  if (headerError) co_return false;
  const std::string& body = res.body();
  const size_t end = std::min(delivery.cutAt.value_or(body.size()), body.size());
  const size_t piece = delivery.pieceBytes ? delivery.pieceBytes : body.size();
  for (size_t at = 0; at < end;) {
    size_t n = std::min(piece, end - at);
    auto [ec, written] =
        co_await asio::async_write(stream, asio::buffer(body.data() + at, n), kTuple);
    if (ec) co_return false;
    at += n;
    if (at < end && delivery.pause.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, delivery.pause);
      co_await timer.async_wait(kTuple);
    }
  }
  if (end < body.size()) {
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream).socket().close(ignored);
    co_return false;
  }
  co_return true;
}

template <class Stream>
asio::awaitable<void> serveHttp(Sim& sim, Stream stream, const char* scheme, bool metrovaHost) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    beast::get_lowest_layer(stream).expires_after(kIdleTimeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (ec) {
      if (unsigned status = parseErrorStatus(ec)) {
        auto res = toBeast(textResponse(status, "pallix-sim: malformed request: " + ec.message()),
                           11, false);
        co_await http::async_write(stream, res, kTuple);
        co_await closeStream(stream);
      }
      co_return;
    }
    auto req = parser.release();
    Request request = toRequest(req, scheme, metrovaHost);
    request.peer = endpointText(beast::get_lowest_layer(stream).socket());
    Outcome out = sim.handle(request);
    if (out.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, out.delay);
      co_await timer.async_wait(kTuple);
    }
    if (out.drop) {
      beast::error_code ignored;
      beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(stream).socket().close(ignored);
      co_return;
    }
    if (out.routerConnection != 0) {
      auto session =
          std::make_shared<RouterSession<Stream>>(sim, out.routerConnection, std::move(stream));
      co_await session->run(std::move(req));
      co_return;
    }
    // A refused upgrade ends the connection: the client would not know what to send next.
    bool keepAlive = req.keep_alive() && !request.websocketUpgrade;
    auto res = toBeast(out.response, req.version(), keepAlive);
    if (out.response.delivery.shaped()) {
      if (!co_await writeShaped(stream, res, out.response.delivery)) co_return;
    } else {
      auto [writeError, written] = co_await http::async_write(stream, res, kTuple);
      if (writeError) co_return;
    }
    if (!keepAlive) break;
  }
  co_await closeStream(stream);
}

asio::awaitable<void> serveConnection(Sim& sim, tcp::socket socket, asio::ssl::context* tls,
                                      bool metrovaHost) {
  beast::tcp_stream tcpStream(std::move(socket));
  if (!tls) {
    co_await serveHttp(sim, std::move(tcpStream), "http", metrovaHost);
    co_return;
  }
  TlsStream stream(std::move(tcpStream), *tls);
  beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (ec) {
    sim.log("TLS handshake failed: " + ec.message());
    co_return;
  }
  co_await serveHttp(sim, std::move(stream), "https", metrovaHost);
}

asio::awaitable<void> acceptLoop(Sim& sim, tcp::acceptor& acceptor, asio::ssl::context* tls,
                                 bool metrovaHost) {
  for (;;) {
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      sim.log("accept failed: " + ec.message());
      continue;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor,
                   serveConnection(sim, tcp::socket(std::move(socket)), tls, metrovaHost),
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
