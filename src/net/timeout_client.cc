#include "net/timeout_client.h"

namespace wdl::net {

Dialer TimeoutDialer(std::chrono::milliseconds connectTimeout,
                     std::chrono::milliseconds readWriteTimeout) {
  return Dialer{connectTimeout, readWriteTimeout};
}

std::shared_ptr<HttpClient> NewTimeoutClient(std::chrono::milliseconds connectTimeout,
                                             std::chrono::milliseconds readWriteTimeout) {
  HttpClientOptions options;
  options.proxyFromEnvironment = false;
  options.reuseConnections = false;
  options.dialer = TimeoutDialer(connectTimeout, readWriteTimeout);
  return std::make_shared<HttpClient>(std::move(options));
}

}  // namespace wdl::net
