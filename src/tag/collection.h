// The tags of one platform resource. Tags are plain strings; the agent's own are machine tags
// "namespace:predicate=value", and the text before the first "=" (the predicate) identifies a tag
// for replacement. Each operation is exclusive on its collection (a read-write lock; Replace holds
// the write lock across its listing, removal and addition), so concurrent callers are served one
// after the other. Failures are returned, never retried or logged here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "pxclient/client.h"

namespace wdl::tag {

class Collection {
 public:
  virtual ~Collection() = default;

  // The resource's current tags.
  virtual Result<std::vector<std::string>> Get() = 0;
  // Makes the tags that begin with prefix equal to newTags, touching no other tag; an empty
  // newTags removes every tag with the prefix. A failure after the removal leaves the old tags
  // removed and the new ones not added.
  virtual Error Replace(const std::string& prefix, const std::vector<std::string>& newTags) = 0;
  virtual Error Set(const std::vector<std::string>& tags) = 0;
  virtual Error Unset(const std::vector<std::string>& tags) = 0;
};

// A collection for the resource `href`, talking through `client` (requests fail while it is null).
std::shared_ptr<Collection> newCollection(std::shared_ptr<pxclient::Client> client,
                                          std::string href);

// The predicate of a tag: the text before its first "=", or the whole tag.
std::string predicateOf(const std::string& tag);

}  // namespace wdl::tag
