#include "net/ws_beast_connection.h"
#include "net/ws_beast_open.h"

namespace wdl::net::wsbeast {

WSDialResult openTls(Clock& clock, std::unique_ptr<asio::io_context> ioc, tcp::socket socket,
                     const Url& url, const Headers& headers, ConnectDeadline deadline) {
  WSDialResult out;
#if WDL_WS_OPENSSL
  auto ctx = wsTlsClientContext();
  if (!ctx.ok()) {
    out.error = ctx.error();
    return out;
  }
  auto ctxPtr = *ctx;
  auto conn = std::make_shared<BeastConnection<beast::ssl_stream<tcp::socket>>>(
      clock, std::move(ioc), ctxPtr, std::move(socket), *ctxPtr);
  return startConnection(std::move(conn), url, headers, deadline);
#elif WDL_WS_SCHANNEL
  auto trust = windows::loadTlsTrust();
  if (!trust.ok()) {
    out.error = trust.error();
    return out;
  }
  auto conn = std::make_shared<BeastConnection<windows::TlsStream>>(clock, std::move(ioc), nullptr,
                                                                    std::move(socket), *trust);
  return startConnection(std::move(conn), url, headers, deadline);
#else
  (void)clock, (void)ioc, (void)socket, (void)url, (void)headers, (void)deadline;  // unused here
  out.error = Error::New("tls: wss:// is not available in this build");
  return out;
#endif
}

}  // namespace wdl::net::wsbeast
