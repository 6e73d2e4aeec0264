/*
 * One mutex guards both pointers; SetSelf gives the new collection the client of that moment, so
 * SetClient must come first and doesn't alter an existing collection.
 */
#include "tag/self_collection.h"

namespace wdl::tag {

void SelfCollection::SetClient(std::shared_ptr<pxclient::Client> client) {
  std::lock_guard<std::mutex> lock(mu_);
  client_ = std::move(client);
}

void SelfCollection::SetSelf(const std::string& href) {
  std::lock_guard<std::mutex> lock(mu_);
  self_ = newCollection(client_, href);
}

std::shared_ptr<Collection> SelfCollection::self() const {
  std::lock_guard<std::mutex> lock(mu_);
  return self_;
}

}  // namespace wdl::tag
