/*
 * Keeps digests in two containers that must change together: order_ finds the oldest to evict,
 * known_ answers look-ups.
 */
#include "pxclient/router_dedup.h"

#include "os/crypto.h"

#include <algorithm>

namespace wdl::pxclient {

std::string MessageDedup::digest(const std::string& id) {
  return os::sha256(id);
}

bool MessageDedup::isDuplicate(const std::string& uuid, const std::vector<std::string>& tries) {
  std::string own = digest(uuid);
  if (known_.count(own) != 0) return true;
  if (order_.size() >= kCapacity) {
    known_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(own);
  known_.insert(std::move(own));
  // The new id stays remembered even when a try matches, so its own redelivery is dropped too.
  for (const std::string& id : tries) {
    if (known_.count(digest(id)) != 0) return true;
  }
  return false;
}

void MessageDedup::forget(const std::string& uuid) {
  std::string own = digest(uuid);
  // Past this line the digest is in order_ as well, so find cannot miss.
  if (known_.erase(own) == 0) return;
  order_.erase(std::find(order_.begin(), order_.end(), own));
}

}  // namespace wdl::pxclient
