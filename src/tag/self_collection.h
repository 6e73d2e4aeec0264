// The instance's own tag collection and the API client used for it, set once the instance has been
// found at start-up and kept for the life of the process. Owned by start-up and handed to the
// lifecycle, monitoring and Docker tracking. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "pxclient/client.h"
#include "tag/collection.h"

namespace wdl::tag {

class SelfCollection {
 public:
  void SetClient(std::shared_ptr<pxclient::Client> client);
  // Makes a new collection for the instance's href with the client set so far.
  void SetSelf(const std::string& href);
  // Null until SetSelf.
  std::shared_ptr<Collection> self() const;

 private:
  mutable std::mutex mu_;  // guards client_ and self_
  std::shared_ptr<pxclient::Client> client_;
  std::shared_ptr<Collection> self_;
};

}  // namespace wdl::tag
