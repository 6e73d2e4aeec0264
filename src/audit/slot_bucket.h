// The bucket of audit request slots: a refill adds one token at a time up to the capacity, and
// every create or append request first takes one. Waiting requests are served one at a time in
// the order they came, except that a waiting create goes before every waiting append: a create
// is what a caller may be waiting on (a local run waits about a minute for its entry's id), while
// an append only gathers more text into its next request by waiting. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>

#include "base/mutex.h"

namespace wdl::audit {

enum class SlotUse { Create, Append };

class SlotBucket {
 public:
  explicit SlotBucket(size_t capacity) : capacity_(capacity) {}

  // Takes a token, waiting for one and for its turn. False once closed.
  bool take(SlotUse use);
  // Adds a token, waiting while the bucket is full. False once closed.
  bool put();
  // Adds a token when there is room, without waiting.
  void tryPut();
  // Ends every wait at once, and all later ones.
  void close();

  size_t capacity() const { return capacity_; }
  // Requests waiting for a token.
  size_t waiting() const;

 private:
  // Tickets in order of arrival, one sequence per use: `next` is the next to hand out, `served`
  // the one whose turn it is.
  struct Line {
    uint64_t next = 0;
    uint64_t served = 0;
    size_t waiting() const { return static_cast<size_t>(next - served); }
  };

  const size_t capacity_;
  mutable Mutex mu_;  // guards the fields below
  std::condition_variable changed_;
  size_t tokens_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  Line creates_ GUARDED_BY(mu_);
  Line appends_ GUARDED_BY(mu_);
};

}  // namespace wdl::audit
