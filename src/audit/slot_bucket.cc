#include "audit/slot_bucket.h"

namespace wdl::audit {

bool SlotBucket::take(SlotUse use) {
  UniqueMutexLock lock(mu_);
  Line& line = use == SlotUse::Create ? creates_ : appends_;
  const uint64_t ticket = line.next++;
  lock.wait(changed_, [&]() REQUIRES(mu_) {
    if (closed_) return true;
    if (tokens_ == 0 || line.served != ticket) return false;
    return use == SlotUse::Create || creates_.waiting() == 0;
  });
  ++line.served;  // the next in line, or the one after a closed bucket's waiter
  if (closed_) {
    changed_.notify_all();
    return false;
  }
  --tokens_;
  changed_.notify_all();  // room for the refill, and the next waiter's turn
  return true;
}

bool SlotBucket::put() {
  UniqueMutexLock lock(mu_);
  lock.wait(changed_, [&]() REQUIRES(mu_) { return closed_ || tokens_ < capacity_; });
  if (closed_) return false;
  ++tokens_;
  changed_.notify_all();
  return true;
}

void SlotBucket::tryPut() {
  MutexLock lock(mu_);
  if (closed_ || tokens_ >= capacity_) return;
  ++tokens_;
  changed_.notify_all();
}

void SlotBucket::close() {
  MutexLock lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

size_t SlotBucket::waiting() const {
  MutexLock lock(mu_);
  return creates_.waiting() + appends_.waiting();
}

}  // namespace wdl::audit
