// The one thread that sends the audit requests of every entry of a daemon. The bucket of request
// slots lets one request through at a time anyway, so one sender serves all entries: entries wait
// in two lines, creates and appends, each in order of arrival; once a slot is taken the first
// create goes, else the first append (the order SlotBucket keeps among waiting requests). An idle
// entry is in no line and costs the uploader nothing.
//
// Entries that wait for the connection (no client or no self href yet) are gathered every second,
// so their writers do not wait, and are handed on in the order they came once it is known. A
// create that failed waits out its back-off outside the lines, without holding anyone up.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audit/slot_bucket.h"
#include "base/clock.h"
#include "base/mutex.h"

namespace wdl::audit {

class AuditEntryStream;

class Uploader {
 public:
  struct Deps {
    Clock* clock;
    // Whether both the client and the self href are known.
    std::function<bool()> connected;
    // Takes one request slot of this use; false once the daemon is stopped.
    std::function<bool(SlotUse)> takeSlot;
  };
  explicit Uploader(Deps deps);
  ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Starts the thread.
  void start();
  // Ends the thread (a request in flight completes first) and joins it. The slot bucket must be
  // closed as well, so a wait for a slot ends. Idempotent.
  void stop();

  // A new entry: once the connection is known (at once when it is) it asks for its first request
  // itself. False once stopped.
  bool add(std::shared_ptr<AuditEntryStream> ae) EXCLUDES(mu_);
  void schedule(std::shared_ptr<AuditEntryStream> ae, SlotUse use) EXCLUDES(mu_);
  void scheduleCreateAfter(std::shared_ptr<AuditEntryStream> ae, Clock::TimePoint at) EXCLUDES(mu_);
  void ended(const AuditEntryStream* ae) EXCLUDES(mu_);

  // After stop(): lets every entry go (entries hold their daemon, which holds the uploader) and
  // returns the ones it was not done with.
  std::vector<std::shared_ptr<AuditEntryStream>> release() EXCLUDES(mu_);

  // The entries the uploader is not done with, oldest first.
  std::vector<std::shared_ptr<AuditEntryStream>> live() const EXCLUDES(mu_);

 private:
  void run();
  // Waits until a request can go and says of which use; false once stopped.
  bool waitForWork(SlotUse& use) EXCLUDES(mu_);
  // Hands the entries waiting for the connection on, and the creates whose back-off is over to
  // their line.
  void promote(bool connected) EXCLUDES(mu_);
  // The next entry to serve, creates first, out of its line.
  std::pair<std::shared_ptr<AuditEntryStream>, SlotUse> next() EXCLUDES(mu_);
  bool stopped() const EXCLUDES(mu_);

  const Deps deps_;

  mutable Mutex mu_;
  std::condition_variable changed_;  // a line gained an entry, or stop
  std::deque<std::shared_ptr<AuditEntryStream>> creates_ GUARDED_BY(mu_);
  std::deque<std::shared_ptr<AuditEntryStream>> appends_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<AuditEntryStream>> connecting_ GUARDED_BY(mu_);
  std::multimap<Clock::TimePoint, std::shared_ptr<AuditEntryStream>> backingOff_ GUARDED_BY(mu_);
  // Every entry added and not ended, by order of arrival.
  std::map<uint64_t, std::shared_ptr<AuditEntryStream>> live_ GUARDED_BY(mu_);
  std::map<const AuditEntryStream*, uint64_t> liveKeys_ GUARDED_BY(mu_);
  uint64_t added_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
  // Cuts a timed wait short when a line gains an entry or on stop.
  std::stop_source wake_ GUARDED_BY(mu_);

  // The request body, kept between requests so a busy entry does not reallocate megabytes per
  // request; freed whenever the lines run empty. The thread's alone.
  std::string body_;
  std::thread thread_;
};

}  // namespace wdl::audit
