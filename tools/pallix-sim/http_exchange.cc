/*
 * Converts between the HTTP library's messages and the simulator's own Request and Response, and
 * ends connections. A request is copied into owned strings, so it can outlive the library's
 * message. dropConnection cuts both directions at once, while closeStream ends the sending side in
 * order, with a TLS shutdown where the stream is encrypted.
 */
#include "http_exchange.h"

#include <boost/beast/websocket/rfc6455.hpp>

namespace wdl::sim {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

std::string endpointText(const tcp::socket& socket) {
  beast::error_code ec;
  tcp::endpoint far = socket.remote_endpoint(ec);
  // The lookup fails when the socket is no longer connected; the text is then empty.
  if (ec) return "";
  return far.address().to_string() + ":" + std::to_string(far.port());
}

Request toRequest(const HttpRequest& req, const char* scheme, bool metrovaHost) {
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
  // keep_alive() below reads the version to decide which Connection header is needed, so the
  // version is set first.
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
    // insert keeps repeated names, such as two Set-Cookie headers, where set would leave only the
    // last.
    res.insert(name, value);
    hasDate = hasDate || iequals(name, "Date");
  }
  if (!hasDate) res.set(http::field::date, httpDate(std::chrono::system_clock::now()));
  if (!in.contentType.empty()) res.set(http::field::content_type, in.contentType);
  // These statuses carry no body; the framing library refuses one.
  bool bodiless = in.status / 100 == 1 || in.status == 204 || in.status == 304;
  if (!bodiless) res.body() = in.body;
  res.keep_alive(keepAlive);
  // Derives Content-Length from the body, so it must follow the body assignment.
  res.prepare_payload();
  return res;
}

unsigned parseErrorStatus(const beast::error_code& ec) {
  // Errors from outside the HTTP parser, such as a connection reset, give 0, which is no HTTP
  // status.
  if (ec.category() != http::make_error_code(http::error::bad_target).category()) return 0;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return 0;
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::header_limit) return 431;
  return 400;
}

void dropConnection(tcp::socket& socket) {
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

boost::asio::awaitable<void> closeStream(beast::tcp_stream& s) {
  beast::error_code ignored;
  s.socket().shutdown(tcp::socket::shutdown_send, ignored);
  co_return;
}

boost::asio::awaitable<void> closeStream(TlsStream& s) {
  // Bounds the wait for the peer's side of the TLS shutdown; a silent peer could otherwise hold
  // this coroutine indefinitely.
  beast::get_lowest_layer(s).expires_after(std::chrono::seconds(2));
  co_await s.async_shutdown(kTuple);
}

}  // namespace wdl::sim
