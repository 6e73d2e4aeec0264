#include "net/ws_beast_connection.h"
#include "net/ws_beast_open.h"

namespace wdl::net::wsbeast {

WSDialResult openPlain(Clock& clock, std::unique_ptr<asio::io_context> ioc, tcp::socket socket,
                       const Url& url, const Headers& headers, ConnectDeadline deadline) {
  auto conn = std::make_shared<BeastConnection<tcp::socket>>(clock, std::move(ioc), nullptr,
                                                             std::move(socket));
  return startConnection(std::move(conn), url, headers, deadline);
}

}  // namespace wdl::net::wsbeast
