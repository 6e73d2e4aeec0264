// The request loop of one HTTP connection, for either stream type (http_session.h), and the
// conversions between Beast's messages and the simulator's own.
#pragma once

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <string>

#include "http_session.h"

namespace wdl::sim {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

Request toRequest(const HttpRequest& req, const char* scheme, bool metrovaHost);
boost::beast::http::response<boost::beast::http::string_body> toBeast(const Response& in,
                                                                      unsigned version,
                                                                      bool keepAlive);
// A request that cannot be parsed is answered with what was wrong; 0 for other read errors.
unsigned parseErrorStatus(const boost::beast::error_code& ec);
std::string endpointText(const boost::asio::ip::tcp::socket& socket);
// Closes the connection and ends its TCP stream abruptly (the peer sees a reset or an early end).
void dropConnection(boost::asio::ip::tcp::socket& socket);
boost::asio::awaitable<void> closeStream(boost::beast::tcp_stream& s);
boost::asio::awaitable<void> closeStream(TlsStream& s);

// Writes the response as its delivery says; false when the connection is dropped on purpose or
// by the peer.
template <class Stream>
boost::asio::awaitable<bool> writeShaped(
    Stream& stream, boost::beast::http::response<boost::beast::http::string_body>& res,
    const BodyDelivery& delivery) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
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
    dropConnection(boost::beast::get_lowest_layer(stream).socket());
    co_return false;
  }
  co_return true;
}

template <class Stream>
boost::asio::awaitable<void> serveRequests(Sim& sim, Stream stream, const char* scheme,
                                           bool metrovaHost) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  // An append carries at most 1 MiB of text, escaped up to three times its size.
  constexpr size_t kBodyLimit = 16 * 1024 * 1024;
  constexpr auto kIdleTimeout = std::chrono::seconds(300);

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
      dropConnection(beast::get_lowest_layer(stream).socket());
      co_return;
    }
    if (out.routerConnection != 0) {
      co_await runRouterSession(sim, out.routerConnection, std::move(stream), std::move(req));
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

}  // namespace wdl::sim
