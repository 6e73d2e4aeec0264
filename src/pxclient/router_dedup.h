// The ids of the most recent router messages, to drop redeliveries.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

namespace wdl::pxclient {

// Remembers the last 100 message ids. Ids are kept as SHA-256 digests, so the memory held stays
// fixed however long the ids are. Not thread-safe: only the read loop uses it.
class MessageDedup {
 public:
  static constexpr size_t kCapacity = 100;

  // A message is a duplicate when its id was seen, or when one of its earlier deliveries'
  // ids (`tries`) was seen. A new id is remembered first (the oldest is forgotten once 100 are
  // held), so a message that names its own id among its tries is a duplicate too.
  bool isDuplicate(const std::string& uuid, const std::vector<std::string>& tries);

  // Forgets a remembered id (a message that could not be handled), so a redelivery is not taken
  // for a duplicate.
  void forget(const std::string& uuid);

  size_t size() const { return order_.size(); }

 private:
  static std::string digest(const std::string& id);

  std::deque<std::string> order_;  // digests, oldest first
  std::unordered_set<std::string> known_;
};

}  // namespace wdl::pxclient
