// The process-wide coordinator of audit entries: it holds what every audit request needs (the API
// client and the agent's own instance href), meters all audit requests of the process through one
// bucket of request slots, keeps the registry of live entries by platform id, retires closed
// entries once too many are registered, and flushes pending text once at shutdown.
//
// Thread-safe. The agent creates one Daemon at start-up and never stops it; Stop() exists so tests
// (and a process that wants a clean exit) can end and join every thread the daemon owns. Entries
// share ownership of their daemon, so a daemon that has entries is freed only after Stop().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "audit/audit_entry.h"
#include "audit/entry_host.h"
#include "audit/spool.h"
#include "audit/uploader.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/printf_format.h"
#include "os/os.h"
#include "pxclient/client.h"

namespace wdl::audit {

class AuditEntryStream;

// Direct output for messages that must not go through the standard logger (the text is already
// formatted).
using Printf = std::function<void(std::string_view text)>;

namespace testing {
class DaemonPeer;
}

// The entries see the daemon only as their EntryHost (audit/entry_host.h).
class Daemon final : public std::enable_shared_from_this<Daemon>, private EntryHost {
 public:
  // An empty clock or printf gets its default: the system clock (and real sleeps), and formatted
  // print to standard output. Starts the refill and cleanup tasks.
  static std::shared_ptr<Daemon> NewDaemon(Clock* clock = nullptr, Printf printf = nullptr);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The API client and the instance href every request needs. Until both are set, entries hold
  // their text and send nothing. Set once the instance is known; the href again after every
  // re-establishment.
  std::shared_ptr<pxclient::Client> Client() const override EXCLUDES(clientMutex_);
  void SetClient(std::shared_ptr<pxclient::Client> client) EXCLUDES(clientMutex_);
  std::string SelfHref() const override EXCLUDES(selfHrefMutex_);
  void SetSelfHref(std::string href) EXCLUDES(selfHrefMutex_);

  // A stream into a new platform entry (id 0) or into platform entry `id`. A registered id yields
  // the registered entry with its summary changed; an unregistered one a new entry that appends to
  // that platform entry without creating it.
  std::shared_ptr<AuditEntry> NewAuditEntry(const std::string& summary);
  std::shared_ptr<AuditEntry> NewAuditEntryWithId(uint64_t id, const std::string& summary);

  // Flushes pending audit text once per daemon, for at most 15 s: all callers, concurrent or later,
  // share that one flush and return when it has ended. The flush ends once every text written
  // before it started is with the platform and no request is in flight; text held while there is
  // no client or no self href cannot be sent and is not waited for.
  void FlushAuditEntries() EXCLUDES(flushMutex_);
  // Re-arms the flush after it has ended (a flush in progress is left alone), so a later
  // FlushAuditEntries flushes again. Nothing in the agent calls it.
  void ResetAEFlush() EXCLUDES(flushMutex_);

  // Keeps every entry's text in a spool in `dir`, at most `capBytes` in all, from now on, and
  // resumes the entries an earlier process left there (before any entry made after this call).
  // Without a usable directory the text stays in memory only, with a line in the log. Call it
  // once, before the client is set.
  void UseSpool(os::Os& os, const std::string& dir, uint64_t capBytes);

  // Ends and joins the refill, cleanup, reporting and upload tasks; entries stop accepting text.
  // Idempotent. Not used by the agent itself.
  void Stop() EXCLUDES(reportMutex_, aeRegistryMutex_);

 private:
  friend class testing::DaemonPeer;  // the audit tests' window on what follows

  // The entries' side (EntryHost).
  void schedule(std::shared_ptr<AuditEntryStream> ae, SlotUse use) override {
    uploader_.schedule(std::move(ae), use);
  }
  void scheduleCreateAfter(std::shared_ptr<AuditEntryStream> ae, Clock::TimePoint at) override {
    uploader_.scheduleCreateAfter(std::move(ae), at);
  }
  void entryEnded(const AuditEntryStream* ae) override { uploader_.ended(ae); }
  void addPendingAudits(int32_t delta) override { pendingAudits_.fetch_add(delta); }
  void aeRegistryAdd(uint64_t id, std::shared_ptr<AuditEntryStream> ae) override
      EXCLUDES(aeRegistryMutex_);
  void aeRegistryDel(uint64_t id) override EXCLUDES(aeRegistryMutex_);
  Clock& clock() const override { return *clock_; }
  Spool* spool() const override { return spoolPtr_.load(); }
  void print(std::string_view text) override { printf_(text); }
  void logAsync(std::string text) override EXCLUDES(reportMutex_);

  // Takes one request slot for a request of this use, waiting while the bucket is empty and for
  // its turn. False once the daemon is stopped.
  bool getAuditEntrySlot(SlotUse use);
  // Waits through the clock; false once the daemon is stopped. A stop ends the wait at once.
  bool sleep(Clock::Duration d);

  // The registry of entries by platform id. Each call holds the registry lock for its duration
  // only, so a key snapshot and the entries read through it may differ by the time they are used.
  std::shared_ptr<AuditEntryStream> aeRegistryGet(uint64_t id) const EXCLUDES(aeRegistryMutex_);
  std::vector<uint64_t> aeRegistryKeys() const EXCLUDES(aeRegistryMutex_);
  int aeRegistryLen() const EXCLUDES(aeRegistryMutex_);

  void setAuditAccelFactor(int32_t factor) { auditAccelFactor_.store(factor); }
  int32_t getAuditAccelFactor() const { return auditAccelFactor_.load(); }
  int32_t pendingAudits() const { return pendingAudits_.load(); }
  bool stopped() const { return stop_.stop_requested(); }

  // One round of the cleanup task: retires the earliest-closed registered entries, one at a
  // time, while more than cleanupThreshold are registered; open entries are never retired.
  void cleanupClosedEntries();

  // An entry and the number of items written to it at some moment.
  using WrittenMark = std::pair<std::shared_ptr<AuditEntryStream>, uint64_t>;

  Daemon(Clock* clock, Printf printf);
  void init();
  void refillTask();
  void cleanupTask();
  void reporterTask() EXCLUDES(reportMutex_);
  void doFlushAuditEntries();
  // What every entry the uploader is not done with has been given so far.
  std::vector<WrittenMark> writtenMarks();
  // True when each entry has delivered what its mark counts, or nothing can be sent.
  bool delivered(const std::vector<WrittenMark>& marks) const;

  // Constant after construction.
  const std::chrono::nanoseconds auditEntryRate_ = std::chrono::seconds(50);
  const int auditEntryQueue_ = 500;
  const int cleanupThreshold_ = 100;
  Clock* const clock_;
  const Printf printf_;

  mutable SharedMutex clientMutex_;
  std::shared_ptr<pxclient::Client> client_ GUARDED_BY(clientMutex_);
  mutable SharedMutex selfHrefMutex_;
  std::string selfHref_ GUARDED_BY(selfHrefMutex_);

  std::atomic<int32_t> pendingAudits_{0};
  std::atomic<int32_t> auditAccelFactor_{1};

  Channel<bool> triggerCleanup_{0};  // unbuffered: an offer succeeds only while cleanup waits

  // No other lock is taken under it.
  mutable Mutex aeRegistryMutex_ ACQUIRED_AFTER(clientMutex_, selfHrefMutex_, flushMutex_,
                                                reportMutex_);
  std::map<uint64_t, std::shared_ptr<AuditEntryStream>> aeRegistry_ GUARDED_BY(aeRegistryMutex_);

  SlotBucket auditEntrySlots_{6};  // the bucket of request slots

  enum class FlushState { Idle, Running, Done };
  Mutex flushMutex_;
  std::condition_variable flushDone_;
  FlushState flushState_ GUARDED_BY(flushMutex_) = FlushState::Idle;

  Mutex reportMutex_;
  std::condition_variable reportReady_;
  std::deque<std::string> reports_ GUARDED_BY(reportMutex_);
  bool reportsClosed_ GUARDED_BY(reportMutex_) = false;

  std::stop_source stop_;  // Stop() requests it

  std::unique_ptr<Spool> spool_;  // set once, by UseSpool
  std::atomic<Spool*> spoolPtr_{nullptr};

  // Sends every entry's requests; it reads the connection under the client's and href's locks.
  Uploader uploader_;

  std::thread refill_;
  std::thread cleanup_;
  std::thread reporter_;
};

}  // namespace wdl::audit
