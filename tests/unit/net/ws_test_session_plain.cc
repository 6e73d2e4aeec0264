#include "unit/net/ws_test_session.h"

namespace wdl::testing {

std::shared_ptr<WSTestSessionBase> newPlainSession(WSTestServer::Impl* server,
                                                   boost::asio::ip::tcp::socket socket) {
  return std::make_shared<WSTestStreamSession<boost::asio::ip::tcp::socket>>(server,
                                                                             std::move(socket));
}

}  // namespace wdl::testing
