#include "net/ws_dialer.h"

#include <boost/asio/connect.hpp>

#include "base/printf_format.h"
#include "net/url.h"
#include "net/ws_beast_open.h"
#include "os/private_handles.h"

namespace wdl::net {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const char* const kTimeoutText = kIoTimeoutText;

class BeastDialer final : public WSDialer {
 public:
  BeastDialer(WSNetDial netDial, Clock& clock, std::chrono::milliseconds connectTimeout)
      : netDial_(std::move(netDial)), clock_(clock), connectTimeout_(connectTimeout) {}

  WSDialResult Dial(const std::string& rawUrl, const Headers& headers) override {
    WSDialResult out;
    ConnectDeadline deadline;
    if (connectTimeout_.count() > 0) deadline = std::chrono::steady_clock::now() + connectTimeout_;
    auto url = parseUrl(rawUrl);
    if (!url.ok()) {
      out.error = url.error();
      return out;
    }
    bool tls;
    if (url->scheme == "wss") {
      tls = true;
    } else if (url->scheme == "ws") {
      tls = false;
    } else {
      out.error = Error::New("malformed ws or wss URL");
      return out;
    }
    std::string address = url->host;
    if (url->port().empty()) address += tls ? ":443" : ":80";

    try {
      auto ioc = std::make_unique<asio::io_context>(1);
      NetDialResult dialed = netDial_(*ioc, "tcp", address, deadline);
      if (dialed.error || !dialed.socket) {
        out.error = dialed.error ? dialed.error : Error::New("dial: no connection");
        return out;
      }
      tcp::socket socket = std::move(*dialed.socket);
      if (tls) {
        return wsbeast::openTls(clock_, std::move(ioc), std::move(socket), *url, headers, deadline);
      }
      return wsbeast::openPlain(clock_, std::move(ioc), std::move(socket), *url, headers, deadline);
    } catch (const std::exception& e) {
      out.error = Error::New(printf_format::sprintf("websocket: %s", e.what()));
      return out;
    }
  }

 private:
  WSNetDial netDial_;
  Clock& clock_;
  const std::chrono::milliseconds connectTimeout_;
};

}  // namespace

NetDialResult dialTcp(asio::io_context& ioc, const std::string& address, ConnectDeadline deadline) {
  NetDialResult out;
  auto [host, port] = splitHostPort(address);
  if (port.empty()) {
    out.error = Error::New(printf_format::sprintf("dial tcp %s: missing port in address", address));
    return out;
  }
  error_code ec;
  tcp::resolver resolver(ioc);
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) {
    out.error = Error::New(printf_format::sprintf("dial tcp: lookup %s: %s", host, ec.message()));
    return out;
  }
  tcp::socket socket(ioc);
  ec = runUntilDeadline(ioc, socket, deadline, [&](auto handler) {
    asio::async_connect(socket, endpoints, std::move(handler));
  });
  if (ec) {
    bool timedOut = ec == asio::error::timed_out;
    std::string text =
        printf_format::sprintf("dial tcp %s: %s", address, timedOut ? kTimeoutText : ec.message());
    out.error = timedOut ? Error::TimedOut(std::move(text)) : Error::New(std::move(text));
    return out;
  }
  os::makeSocketPrivate(static_cast<os::NativeSocket>(socket.native_handle()));
  socket.set_option(tcp::no_delay(true), ec);  // acks and pings are small and latency-bound
  out.socket.emplace(std::move(socket));
  return out;
}

std::shared_ptr<WSDialer> createWSDialer(WSNetDial netDial, Clock& clock,
                                         std::chrono::milliseconds connectTimeout) {
  return std::make_shared<BeastDialer>(std::move(netDial), clock, connectTimeout);
}

}  // namespace wdl::net
