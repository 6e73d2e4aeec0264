// The one implementation of AuditEntry: a bounded item queue filled by writers, and the entry's
// side of the daemon's one uploader, which gathers the queued text, creates the platform entry
// when needed and appends the text, one request per slot of the daemon's bucket, retrying each
// request until it succeeds. An entry has no thread of its own: while nothing waits to be sent it
// holds its state and nothing else, and a write hands it back to the uploader.
//
// A writer waits while the queue is full, so a fast script is held to the pace of its entry's
// uploads. The log entry is the exception: every thread of the agent logs, and none may wait up
// to a slot interval behind the platform. When its queue is full, text joins an overflow batch
// that the uploader takes together with the queued items, cut as any pending detail is (its
// beginning and its latest text kept, the skipped middle marked); the copy (tee) gets everything.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "audit/audit_entry.h"
#include "audit/entry_host.h"
#include "audit/pending_detail.h"
#include "audit/spool.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "base/mutex.h"

namespace wdl::audit {

// One unit of the queue: a new summary (empty: unchanged) and/or text to append.
struct auditItem {
  std::string summary;
  std::string detail;
};

class AuditEntryStream : public AuditEntry, public std::enable_shared_from_this<AuditEntryStream> {
 public:
  // `id` 0: the uploader creates a new platform entry; otherwise it appends to entry `id`. The
  // host is the daemon that created the entry, which it keeps alive.
  AuditEntryStream(uint64_t id, std::shared_ptr<EntryHost> d, size_t queueCapacity);

  void Close() override EXCLUDES(closedAtMutex_);
  uint64_t Id() const override { return id_.load(); }
  bool IsLog() const override { return isLog_.load(); }
  void SetLog(bool b) override { isLog_.store(b); }
  void Tee(std::shared_ptr<WriteCloser> w) override EXCLUDES(teeMutex_);
  void UpdateSummary(const std::string& summary) override EXCLUDES(mu_);
  void WriteString(std::string_view str) override EXCLUDES(writeMutex_, mu_, teeMutex_);

  // When Close was last called; the zero time while open.
  Clock::TimePoint ClosedAt() const EXCLUDES(closedAtMutex_);

  // Items (texts and summaries) accepted so far.
  uint64_t written() const { return written_.load(); }
  // True once the first `n` items accepted are with the platform (or needed no request), or once
  // the entry has ended.
  bool deliveredThrough(uint64_t n) const { return ended_.load() || delivered_.load() >= n; }
  // True once the queue has ended and everything queued before is with the platform (or the
  // daemon stopped): the uploader is done with the entry.
  bool ended() const { return ended_.load(); }

  // Retirement, by the daemon's cleanup: out of the registry, tee closed, queue ended. What was
  // queued before is still sent.
  void finalize() EXCLUDES(teeMutex_, mu_);
  // Ends the queue and the entry without a report (daemon stop); nothing more is sent.
  void endQueue() EXCLUDES(mu_);

  // An entry of an earlier process, from its spool file: it is closed, holds the text the
  // platform has not acknowledged and continues in a new file that replaces the old one. False
  // when that file cannot be written (the entry then carries on in memory).
  bool resume(const Spool::Found& found) EXCLUDES(mu_);

  // The uploader's side; only the uploader's thread calls these.
  //
  // Takes every queued item without waiting, then the overflow, into the batch (while the entry
  // waits for the connection, so its writers do not wait for it).
  void gather() EXCLUDES(mu_);
  // The connection is known: an entry without an id asks for a create, one with an id registers
  // and asks for an append when it holds text.
  void connected() EXCLUDES(mu_);
  // Sends one request of this use, a slot already taken, in `body` (the uploader's buffer, kept
  // between requests). Then asks for its next request, backs off, or goes idle or ends.
  void serve(SlotUse use, std::string& body) EXCLUDES(mu_);

 private:
  enum class Phase { Connecting, Creating, Appending, Ended };

  // What the uploader has gathered and not yet delivered.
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
  // the log entry, whose item then joins the overflow. Wakes the uploader for an idle entry.
  bool enqueue(auditItem item) EXCLUDES(mu_);
  void take(auditItem item);
  // A request succeeded: everything taken so far is with the platform.
  void markDelivered() { delivered_.store(taken_); }
  void serveCreate(std::string& body) EXCLUDES(mu_);
  void serveAppend(std::string& body) EXCLUDES(mu_);
  // After a successful request (or none needed): the next append when text waits, else idle, or
  // ended once the queue has ended.
  void settle() EXCLUDES(mu_);
  void markEnded() REQUIRES(mu_);
  // Writes the item into the spool file (opened on the first write after none), or falls back to
  // memory for good; returns the line to log for a fall-back.
  std::string spoolItem(const auditItem& item) REQUIRES(mu_);
  // The spool's head of a new file: Start, the id once known.
  std::string spoolHead(std::string_view replaces) const;
  // Appends records to the spool file, when there is one; on a refusal leaves the spool and
  // returns the line to log.
  std::string spoolRecords(std::string_view records) REQUIRES(mu_);
  // Leaves the spool for good after `err`: the file goes, the text stays in memory. Returns the
  // line to log, empty when the cap dropped the file (and said so).
  std::string leaveSpool(const Error& err) REQUIRES(mu_);
  // Writes an Acked or Sent record for what the uploader has taken so far.
  void spoolProgress(SpoolRecordType type, uint64_t offsetAfter) EXCLUDES(mu_);
  // Writes and flushes the spool file before a request.
  void spoolSync() EXCLUDES(mu_);
  // A resumed entry's append was refused: the platform holds what the request that the earlier
  // process sent last carried, so the batch goes on after it.
  bool skipSentText();
  Error createAuditEntry(std::string& body);
  Error appendAuditEntry(std::string& body);
  // Upload failures: the log entry prints them, any other entry logs them without waiting.
  void report(std::string text);

  std::atomic<uint64_t> id_;
  const std::shared_ptr<EntryHost> d_;
  const size_t capacity_;
  std::atomic<bool> isLog_{false};

  std::atomic<uint64_t> written_{0};    // items accepted
  std::atomic<uint64_t> delivered_{0};  // items with the platform
  std::atomic<bool> ended_{false};

  // The four locks, in their order: writeMutex_, then mu_ or teeMutex_, then
  // closedAtMutex_, under which nothing is taken.
  //
  // Serialises (tee write, enqueue) pairs so the tee and the platform see concurrent writers' texts
  // in the same order. Never held while logging: the logger holds its lock while writing into the
  // log entry.
  Mutex writeMutex_ ACQUIRED_AFTER(Logger::mu_) ACQUIRED_BEFORE(mu_, teeMutex_);

  // The queue and where the entry stands with the uploader.
  Mutex mu_;
  std::condition_variable room_;  // the queue has room, or ended
  std::deque<auditItem> items_ GUARDED_BY(mu_);
  bool queueEnded_ GUARDED_BY(mu_) = false;
  bool finalized_ GUARDED_BY(mu_) = false;
  // The log entry's overflow: items that found the queue full, in order, after every queued item.
  // While it holds anything, new items join it rather than the queue, so order is kept.
  Batch overflow_ GUARDED_BY(mu_);
  uint64_t overflowItems_ GUARDED_BY(mu_) = 0;
  Phase phase_ GUARDED_BY(mu_) = Phase::Connecting;
  // The uploader holds the entry in one of its lines (or serves it, or waits out its back-off).
  bool scheduled_ GUARDED_BY(mu_) = true;

  // The spool file of the entry's text not yet acknowledged; none while nothing is pending and
  // for good once the spool refused a write.
  std::shared_ptr<SpoolFile> file_ GUARDED_BY(mu_);
  bool spoolOff_ GUARDED_BY(mu_) = false;
  uint64_t textWritten_ GUARDED_BY(mu_) = 0;  // text bytes accepted
  uint64_t summariesWritten_ GUARDED_BY(mu_) = 0;
  uint64_t fileTextBase_ GUARDED_BY(mu_) = 0;  // textWritten_ where the file began
  uint64_t fileSummaryBase_ GUARDED_BY(mu_) = 0;
  std::atomic<uint64_t> textTaken_{0};  // written by the uploader only
  std::atomic<uint64_t> summariesTaken_{0};
  // A resumed entry whose last append may have landed: its bytes and the offset after them.
  uint64_t sentText_ = 0;
  uint64_t sentOffset_ = 0;
  int lastStatus_ = 0;  // of the last append's answer; 0 without one

  // The uploader's alone.
  Batch batch_;
  uint64_t offset_ = 0;  // detail bytes with the platform
  uint64_t taken_ = 0;   // items taken into batches
  Clock::Duration backOff_;

  mutable Mutex teeMutex_;  // guards tee_ (the pointer only; writes happen outside it)
  std::shared_ptr<WriteCloser> tee_ GUARDED_BY(teeMutex_);

  mutable Mutex closedAtMutex_ ACQUIRED_AFTER(writeMutex_, mu_, teeMutex_);
  Clock::TimePoint closedAt_ GUARDED_BY(closedAtMutex_){};
};

}  // namespace wdl::audit
