#include "tag/self_collection.h"

namespace wdl::tag {

void SelfCollection::SetClient(std::shared_ptr<pxclient::Client> client) {
  MutexLock lock(mu_);
  client_ = std::move(client);
}

void SelfCollection::SetSelf(const std::string& href) {
  MutexLock lock(mu_);
  self_ = newCollection(client_, href);
}

std::shared_ptr<Collection> SelfCollection::self() const {
  MutexLock lock(mu_);
  return self_;
}

}  // namespace wdl::tag
