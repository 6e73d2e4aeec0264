#include "net/ws_proxy_dialer.h"

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/printf_format.h"

namespace wdl::net {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The buffer is sized for the padded output, then cut to the count actually written: 7 input bytes
// give 12 characters.
std::string base64(const std::string& in) {
  std::string out(boost::beast::detail::base64::encoded_size(in.size()), '\0');
  out.resize(boost::beast::detail::base64::encode(out.data(), in.data(), in.size()));
  return out;
}

// The end-of-stream tests must come first: those two codes belong to the same category as the
// parser errors below. bad_version serves only to obtain that category, so other
// malformed-response codes match as well.
std::string readErrorText(const boost::system::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == asio::error::eof) {
    return "unexpected EOF";
  }
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return "malformed HTTP response from proxy: " + ec.message();
  }
  return ec.message();
}

// Opens a CONNECT tunnel to `address` through the proxy.
NetDialResult dialThroughProxy(asio::io_context& ioc, const Url& proxy, const std::string& address,
                               ConnectDeadline deadline) {
  std::string proxyAddress = proxy.host;
  if (proxy.port().empty()) proxyAddress += proxy.scheme == "https" ? ":443" : ":80";
  NetDialResult dialed = dialTcp(ioc, proxyAddress, deadline);
  if (dialed.error) {
    dialed.error =
        Error::Wrap(dialed.error, printf_format::sprintf("wss: error connecting to proxy %s: %s",
                                                         proxy.host, dialed.error.message()));
    return dialed;
  }
  tcp::socket socket = std::move(*dialed.socket);
  auto fail = [&socket](std::string text, bool timedOut = false) {
    boost::system::error_code ignored;
    socket.close(ignored);
    NetDialResult out;
    out.error = timedOut ? Error::TimedOut(std::move(text)) : Error::New(std::move(text));
    return out;
  };
  boost::system::error_code ec;

  http::request<http::empty_body> req{http::verb::connect, address, 11};
  req.set(http::field::host, address);
  if (proxy.hasUser) {
    req.set(http::field::proxy_authorization, "Basic " + base64(proxy.user + ":" + proxy.password));
  }
  ec = runUntilDeadline(ioc, socket, deadline,
                        [&](auto handler) { http::async_write(socket, req, std::move(handler)); });
  if (ec == asio::error::timed_out) return fail(kIoTimeoutText, true);
  if (ec) return fail(ec.message());

  boost::beast::flat_buffer buffer;
  buffer.reserve(4096);
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT response has no body; a refusal's body is not wanted
  ec = runUntilDeadline(ioc, socket, deadline, [&](auto handler) {
    http::async_read_header(socket, buffer, parser, std::move(handler));
  });
  if (ec == asio::error::timed_out) return fail(kIoTimeoutText, true);
  if (ec) return fail(readErrorText(ec));
  const auto& res = parser.get();
  if (res.result_int() == 200) {
    // The far end speaks only after our handshake; bytes here would be lost to it.
    if (buffer.size() > 0) return fail("proxy sent data after its CONNECT response");
    NetDialResult out;
    out.socket.emplace(std::move(socket));
    return out;
  }
  // A missing reason phrase reads as the standard one for the code, when there is one.
  std::string reason(res.reason());
  if (reason.empty() || reason == "<unknown-status>") {
    return fail(printf_format::sprintf("proxy refused CONNECT with status %d", res.result_int()));
  }
  return fail(reason);
}

}  // namespace

WSNetDial wsProxyDialer(std::optional<Url> proxy) {
  if (!proxy) {
    return [](asio::io_context& ioc, const std::string&, const std::string& address,
              ConnectDeadline deadline) { return dialTcp(ioc, address, deadline); };
  }
  // The lambda holds its own copy of the proxy URL, so it can be called repeatedly after this
  // function has returned. The network name is ignored, as in the direct case.
  return [proxy = *proxy](asio::io_context& ioc, const std::string&, const std::string& address,
                          ConnectDeadline deadline) {
    return dialThroughProxy(ioc, proxy, address, deadline);
  };
}

}  // namespace wdl::net
