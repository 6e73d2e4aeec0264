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
#include "base/mutex.h"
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

// The collection of the resource `href` on the platform, talking through `client` (requests fail
// while it is null).
class Tagger : public Collection {
 public:
  Tagger(std::shared_ptr<pxclient::Client> client, std::string href);

  Result<std::vector<std::string>> Get() override EXCLUDES(mu_);
  Error Replace(const std::string& prefix, const std::vector<std::string>& newTags) override
      EXCLUDES(mu_);
  Error Set(const std::vector<std::string>& tags) override EXCLUDES(mu_);
  Error Unset(const std::vector<std::string>& tags) override EXCLUDES(mu_);

  // Serialises the operations on this collection, requests included. Public only so that a lock
  // held around an operation can state its order against it (ACQUIRED_BEFORE(Tagger::mu_)); only
  // the operations take it.
  SharedMutex mu_;

 private:
  Result<std::vector<std::string>> list() REQUIRES_SHARED(mu_);
  Error update(const char* path, const std::vector<std::string>& tags) REQUIRES(mu_);

  const std::shared_ptr<pxclient::Client> client_;
  const std::string href_;
};

// A Tagger for the resource `href`.
std::shared_ptr<Collection> newCollection(std::shared_ptr<pxclient::Client> client,
                                          std::string href);

// The predicate of a tag: the text before its first "=", or the whole tag.
std::string predicateOf(const std::string& tag);

}  // namespace wdl::tag
