// The instance's own tag collection and the API client used for it, set once the instance has been
// found at start-up and kept for the life of the process. Owned by start-up and handed to the
// lifecycle, monitoring and Docker tracking. Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "base/mutex.h"
#include "pxclient/client.h"
#include "tag/collection.h"

namespace wdl::tag {

class SelfCollection {
 public:
  void SetClient(std::shared_ptr<pxclient::Client> client) EXCLUDES(mu_);
  // Makes a new collection for the instance's href with the client set so far.
  void SetSelf(const std::string& href) EXCLUDES(mu_);
  // Null until SetSelf.
  std::shared_ptr<Collection> self() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::shared_ptr<pxclient::Client> client_ GUARDED_BY(mu_);
  std::shared_ptr<Collection> self_ GUARDED_BY(mu_);
};

}  // namespace wdl::tag
