#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "unit/net/ws_test_session.h"

namespace wdl::testing {

std::shared_ptr<WSTestSessionBase> newTlsSession(WSTestServer::Impl* server,
                                                 boost::asio::ip::tcp::socket socket,
                                                 boost::asio::ssl::context& tls) {
  using Stream = boost::beast::ssl_stream<boost::asio::ip::tcp::socket>;
  return std::make_shared<WSTestStreamSession<Stream>>(server, std::move(socket), tls);
}

}  // namespace wdl::testing
