/*
 * Picks the metadata service's address from the environment or the default, and builds the GET
 * that queries it.
 */
#include "lifecycle/cloud_metadata.h"

#include <chrono>
#include <cstdlib>
#include <memory>

#include "net/timeout_client.h"

namespace wdl::lifecycle {

std::string metadataAddressSetting() {
  const char* value = std::getenv(kMetadataAddressVariable);
  // A variable set to an empty string counts as unset.
  return value && *value ? std::string(value) : std::string(kDefaultMetadataAddress);
}

HttpGet metadataHttpGet() {
  using std::chrono::seconds;
  // Shared because copies of the returned function use the same client.
  std::shared_ptr<net::HttpClient> client = net::NewTimeoutClient(seconds(3), seconds(15));
  return [client](const std::string& url) -> Result<net::ResponsePtr> {
    auto request = net::newRequest("GET", url);
    if (!request.ok()) return request.error();
    return client->send(*request);
  };
}

}  // namespace wdl::lifecycle
