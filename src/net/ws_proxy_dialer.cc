#include "net/ws_proxy_dialer.h"

#include <openssl/evp.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/gofmt.h"

namespace wdl::net {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::string base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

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
Result<tcp::socket> dialThroughProxy(asio::io_context& ioc, const Url& proxy,
                                     const std::string& address) {
  std::string proxyAddress = proxy.host;
  if (proxy.port().empty()) proxyAddress += proxy.scheme == "https" ? ":443" : ":80";
  auto dialed = dialTcp(ioc, proxyAddress);
  if (!dialed.ok()) {
    return Error::New(gofmt::sprintf("wss: error connecting to proxy %s: %s", proxy.host,
                                     dialed.error().message()));
  }
  tcp::socket socket = std::move(*dialed);
  boost::system::error_code ec, ignored;

  http::request<http::empty_body> req{http::verb::connect, address, 11};
  req.set(http::field::host, address);
  if (proxy.hasUser) {
    req.set(http::field::proxy_authorization, "Basic " + base64(proxy.user + ":" + proxy.password));
  }
  http::write(socket, req, ec);
  if (ec) {
    socket.close(ignored);
    return Error::New(ec.message());
  }

  boost::beast::flat_buffer buffer;
  buffer.reserve(4096);
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT response has no body; a refusal's body is not wanted
  http::read_header(socket, buffer, parser, ec);
  if (ec) {
    socket.close(ignored);
    return Error::New(readErrorText(ec));
  }
  const auto& res = parser.get();
  if (res.result_int() == 200) {
    if (buffer.size() > 0) {
      // The far end speaks only after our handshake; bytes here would be lost to it.
      socket.close(ignored);
      return Error::New("proxy sent data after its CONNECT response");
    }
    return socket;
  }
  socket.close(ignored);
  // A missing reason phrase reads as the standard one for the code, when there is one.
  std::string reason(res.reason());
  if (reason.empty() || reason == "<unknown-status>") {
    return Error::New(gofmt::sprintf("proxy refused CONNECT with status %d", res.result_int()));
  }
  return Error::New(reason);
}

}  // namespace

WSNetDial wsProxyDialer(std::optional<Url> proxy) {
  if (!proxy) {
    return [](asio::io_context& ioc, const std::string&, const std::string& address) {
      return dialTcp(ioc, address);
    };
  }
  return [proxy = *proxy](asio::io_context& ioc, const std::string&, const std::string& address) {
    return dialThroughProxy(ioc, proxy, address);
  };
}

}  // namespace wdl::net
