// The one implementation of AuditEntry: a bounded item queue filled by writers and one worker
// thread that gathers the queued text, creates the platform entry when needed and appends the
// text, one request per slot of the daemon's bucket, retrying each request until it succeeds.
//
// A writer waits while the queue is full, so a fast script is held to the pace of its entry's
// uploads. The log entry is the exception: every thread of the agent logs, and none may wait up
// to a slot interval behind the platform. When its queue is full, text joins an overflow batch
// that the worker takes together with the queued items, cut as any pending detail is (its
// beginning and its latest text kept, the skipped middle marked); the copy (tee) gets everything.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "audit/audit_entry.h"
#include "audit/entry_host.h"
#include "audit/pending_detail.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"

namespace wdl::audit {

// One unit of the queue: a new summary (empty: unchanged) and/or text to append.
struct auditItem {
  std::string summary;
  std::string detail;
};

class AuditEntryStream : public AuditEntry, public std::enable_shared_from_this<AuditEntryStream> {
 public:
  // `id` 0: the worker creates a new platform entry; otherwise it appends to entry `id`. The host
  // is the daemon that created the entry, which it keeps alive.
  AuditEntryStream(uint64_t id, std::shared_ptr<EntryHost> d, size_t queueCapacity);

  void Close() override;
  uint64_t Id() const override { return id_.load(); }
  bool IsLog() const override { return isLog_.load(); }
  void SetLog(bool b) override { isLog_.store(b); }
  void Tee(std::shared_ptr<WriteCloser> w) override;
  void UpdateSummary(const std::string& summary) override;
  void WriteString(std::string_view str) override;

  // When Close was last called; the zero time while open.
  Clock::TimePoint ClosedAt() const;

  // Items (texts and summaries) accepted so far.
  uint64_t written() const { return written_.load(); }
  // True once the first `n` items accepted are with the platform (or needed no request), or once
  // the worker has ended.
  bool deliveredThrough(uint64_t n) const { return workerEnded_.load() || delivered_.load() >= n; }
  bool workerEnded() const { return workerEnded_.load(); }

  // The worker's body; returns when the queue has ended and is drained, or the daemon stops.
  // Run it once.
  void auditEntryWorker();
  // Retirement, by the daemon's cleanup: out of the registry, tee closed, queue ended. The worker
  // still sends what was queued before, then stops.
  void finalize();
  // Ends the queue without a report (daemon stop).
  void endQueue() { q_.close(); }

 private:
  // What the worker has gathered and not yet delivered.
  struct Batch {
    std::string summary;  // empty: no change
    PendingDetail detail;
    bool empty() const { return summary.empty() && detail.empty(); }
    void clear() {
      summary.clear();
      detail.clear();
    }
  };

  // Queues an item; false once the queue has ended. Waits while the queue is full, except for
  // the log entry, whose item then joins the overflow.
  bool enqueue(auditItem item);
  void runWorker();
  void take(Batch& batch, auditItem item);
  // Takes every queued item without waiting, then the overflow, into the batch.
  void concatAuditEntryText(Batch& batch);
  // A request succeeded: everything taken so far is with the platform.
  void markDelivered() { delivered_.store(taken_); }
  // Creates the platform entry, with back-off on failures. False when the daemon stopped.
  bool createPhase(Batch& batch, uint64_t& offset);
  // Appends the batch (and whatever gathers meanwhile) until a request succeeds; advances offset
  // by the detail bytes delivered. False when the daemon stopped.
  bool doAppend(uint64_t& offset, Batch& batch);
  Error createAuditEntry(const std::string& summary, const PendingDetail& detail);
  Error appendAuditEntry(uint64_t offset, const std::string& summary, const PendingDetail& detail);
  // Upload failures: the log entry prints them, any other entry logs them without waiting.
  void report(std::string text);

  std::atomic<uint64_t> id_;
  const std::shared_ptr<EntryHost> d_;
  std::atomic<bool> isLog_{false};
  Channel<auditItem> q_;
  std::atomic<bool> queueEnded_{false};  // set by the first finalize

  std::atomic<uint64_t> written_{0};    // items accepted
  std::atomic<uint64_t> delivered_{0};  // items with the platform
  uint64_t taken_ = 0;                  // items the worker has taken; worker thread only
  std::atomic<bool> workerEnded_{false};

  // The log entry's overflow: items that found the queue full, in order, after every queued item.
  // While it holds anything, new items join it rather than the queue, so order is kept.
  std::mutex overflowMutex_;  // guards the three below; taken before the queue's own lock
  Batch overflow_;
  uint64_t overflowItems_ = 0;

  // The worker's request body, kept between requests so a busy entry does not reallocate
  // megabytes per request; freed when the worker goes idle. Worker thread only.
  std::string requestBody_;

  mutable std::mutex teeMutex_;  // guards tee_ (the pointer only; writes happen outside it)
  std::shared_ptr<WriteCloser> tee_;
  // Serialises (tee write, enqueue) pairs so the tee and the platform see concurrent writers' texts
  // in the same order. Taken before teeMutex_; never held while logging (the logger holds its lock
  // while writing into the log entry).
  std::mutex writeMutex_;

  mutable std::mutex closedAtMutex_;  // guards closedAt_
  Clock::TimePoint closedAt_{};
};

}  // namespace wdl::audit
