/*
 * Carries text from writer threads to one platform audit entry and can keep a copy in a spool file
 * until it is delivered. Writers queue items under mu_; the uploader moves them into batch_ with
 * gather, sends the batch as one create or append request, and settle then schedules another
 * append or leaves the entry idle until a write wakes it. connected starts this cycle: an entry
 * with id 0 is created first, and the id in that reply addresses the later appends. After a failed
 * request the undelivered text stays in batch_ and goes out again with whatever was written since.
 * mu_ guards the queue, the phase and the spool file, while batch_ and offset_ have no lock and
 * belong to the thread serving the entry.
 */
#include "audit/audit_entry_stream.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/backoff.h"
#include "base/escape.h"
#include "base/log.h"
#include "base/printf_format.h"

namespace wdl::audit {

namespace {

constexpr Backoff kCreateBackOff{std::chrono::seconds(1), 2, std::chrono::seconds(300)};
constexpr const char* kFormType = "application/x-www-form-urlencoded";
// 1 MiB. settle compares it with the file's size only when the entry falls idle, so a busy entry's
// file can grow well past it.
constexpr uint64_t kSpoolFileRotate = 1 << 20;

// Finds the id anywhere in a Location value: "/api/audit_entries/42" gives "42". The pattern is
// compiled once, on first use.
const RE2& aeHrefRE() {
  static const RE2 re("audit_entries/(\\d+)");
  return re;
}

// The text without carriage returns; the platform keeps bare line feeds. Copies whole runs
// between carriage returns, so the cost stays that of a memcpy.
std::string withoutCarriageReturns(std::string_view s) {
  // "a\r\n\rb" is copied as the runs "a", "\n" and "b", giving "a\nb": a lone carriage return goes
  // as well as one before a line feed.
  std::string out;
  out.reserve(s.size());
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char* cr = static_cast<const char*>(std::memchr(p, '\r', end - p));
    if (!cr) cr = end;
    out.append(p, cr);
    p = cr + 1;
  }
  return out;
}

// Reserves for the worst case (every byte as %XX) so the body never moves while it grows; only
// the pages actually written are touched.
void appendEscaped(std::string& body, const PendingDetail& detail) {
  body.reserve(body.size() + 3 * detail.size() + 1);  // +1: the escaper's 4-byte store
  detail.forEachPiece([&](std::string_view piece) { appendQueryEscaped(body, piece); });
}

}  // namespace

// Id 0 stands for an entry the platform does not have yet; with any other id, connected skips the
// create request.
AuditEntryStream::AuditEntryStream(uint64_t id, std::shared_ptr<EntryHost> d, size_t queueCapacity)
    : id_(id), d_(std::move(d)), capacity_(queueCapacity), backOff_(kCreateBackOff.first) {}

// The time is stored before file_ is looked at. A spool file made in between reads ClosedAt and
// marks itself closed, and one made earlier is marked here, so neither is missed. The two locks
// are taken one after the other; elsewhere closedAtMutex_ is taken while mu_ is held, so the
// reverse nesting could deadlock.
void AuditEntryStream::Close() {
  Clock::TimePoint now = d_->clock().now();
  {
    MutexLock lock(closedAtMutex_);
    closedAt_ = now;
  }
  MutexLock lock(mu_);
  if (file_) file_->markClosed();
}

Clock::TimePoint AuditEntryStream::ClosedAt() const {
  MutexLock lock(closedAtMutex_);
  return closedAt_;
}

void AuditEntryStream::Tee(std::shared_ptr<WriteCloser> w) {
  MutexLock lock(teeMutex_);
  tee_ = std::move(w);
}

void AuditEntryStream::WriteString(std::string_view str) {
  bool queued;
  {
    // Held over both the copy and the queueing, so that concurrent writes reach the tee and the
    // queue in the same order. When a full queue makes enqueue wait, later WriteString calls wait
    // here behind it.
    MutexLock writeLock(writeMutex_);
    std::shared_ptr<WriteCloser> tee;
    {
      MutexLock lock(teeMutex_);
      // The shared pointer keeps the destination alive through the write even if Tee replaces it
      // meanwhile.
      tee = tee_;
    }
    if (tee && !tee->write(str).ok()) {
      (void)stderrWriter()->write(  // the last resort
          printf_format::sprintf("Failed to tee.Write() audit entry %d\n", Id()));
    }
    queued = enqueue(auditItem{std::string(), withoutCarriageReturns(str)});
  }
  // Logged outside writeMutex_: the logger holds its own lock while it writes into the log entry.
  if (!queued) logf("attempting to append to closed audit entry %d: %s\n", Id(), str);
}

void AuditEntryStream::UpdateSummary(const std::string& summary) {
  if (!enqueue(auditItem{summary, std::string()})) {
    logf("attempting to update summary of closed audit entry %d with %s\n", Id(), summary);
  }
}

// Returns false only once the queue has ended, and such an item is neither queued nor spooled. An
// ordinary entry waits for room. The log entry must not wait, so beyond the capacity it merges
// items into overflow_: with a capacity of 2, writes "a", "b", "c", "d" leave two items queued and
// "cd" in the overflow, which gather joins as "abcd".
bool AuditEntryStream::enqueue(auditItem item) {
  bool wake = false;
  std::string fallBack;
  {
    UniqueMutexLock lock(mu_);
    if (IsLog()) {
      if (queueEnded_) return false;
      // Spooled before the item is moved from, and under the same lock, so the file has the items
      // in queue order.
      fallBack = spoolItem(item);
      if (overflowItems_ == 0 && items_.size() < capacity_) {
        items_.push_back(std::move(item));
      } else {
        overflow_.detail.append(item.detail);
        if (!item.summary.empty()) overflow_.summary = std::move(item.summary);
        ++overflowItems_;
      }
    } else {
      // The wait releases mu_, so gather can empty the queue. finalize and endQueue also notify,
      // and queueEnded_ in the condition lets blocked writers give up instead of waiting for room
      // that will not come.
      lock.wait(room_, [&]() REQUIRES(mu_) { return queueEnded_ || items_.size() < capacity_; });
      if (queueEnded_) return false;
      fallBack = spoolItem(item);
      items_.push_back(std::move(item));
    }
    written_.fetch_add(1);
    // Only an idle entry needs waking; in earlier phases the text waits for the request that is to
    // come. Setting scheduled_ under the lock makes one writer do the scheduling when several
    // arrive together.
    if (phase_ == Phase::Appending && !scheduled_) wake = scheduled_ = true;
  }
  // Logged after mu_ is released, because a log line can come back through the log entry's own
  // enqueue.
  if (!fallBack.empty()) d_->logAsync(std::move(fallBack));
  if (wake) {
    d_->addPendingAudits(1);
    d_->schedule(shared_from_this(), SlotUse::Append);
  }
  return true;
}

// Retires the entry: new writes are refused from here on, but items already queued are still sent.
// If the entry is idle it ends at once; otherwise settle ends it after the last delivery.
// finalized_ makes a repeated call log a line and leave the queue alone.
void AuditEntryStream::finalize() {
  d_->aeRegistryDel(Id());
  d_->printf("AE: closed audit entry %d\n", Id());
  std::shared_ptr<WriteCloser> tee;
  {
    MutexLock lock(teeMutex_);
    tee = tee_;
  }
  if (tee) (void)tee->close();  // the copy's own fault; the entry goes on
  bool again = false;
  bool endedNow = false;
  {
    MutexLock lock(mu_);
    again = finalized_;
    finalized_ = true;
    if (!again && !queueEnded_) {
      queueEnded_ = true;
      room_.notify_all();
      // Idle: nothing is left to send, so the uploader is done with the entry now.
      if (phase_ == Phase::Appending && !scheduled_) {
        markEnded();
        endedNow = true;
      }
    }
  }
  if (again) {
    logf("closing closed audit entry %d\n", Id());
    return;
  }
  if (endedNow) d_->entryEnded(this);
}

// Ends the entry at once, without waiting for queued text and without telling the host. The spool
// file is left as it is.
void AuditEntryStream::endQueue() {
  MutexLock lock(mu_);
  queueEnded_ = true;
  room_.notify_all();
  markEnded();
}

// The caller holds mu_. settle returns early on this phase, so a request still under way when
// endQueue runs cannot schedule the entry again.
void AuditEntryStream::markEnded() {
  phase_ = Phase::Ended;
  scheduled_ = false;
  ended_.store(true);
}

// An empty summary means no change, so the batch keeps its earlier one; of several summaries the
// last wins.
void AuditEntryStream::take(auditItem item) {
  textTaken_.fetch_add(item.detail.size());
  if (!item.summary.empty()) summariesTaken_.fetch_add(1);
  batch_.detail.append(item.detail);
  if (!item.summary.empty()) batch_.summary = std::move(item.summary);
  ++taken_;
}

std::string AuditEntryStream::spoolHead(std::string_view replaces) const {
  std::string head = spoolRecord(SpoolRecordType::Start, replaces);
  if (Id() != 0) head += spoolIdRecord(Id());
  return head;
}

// Called with mu_ held. The first item creates the file, with the head and the item in one write;
// later items are appended. A refusal does not fail the write: the item stays in memory and the
// returned text, if any, is for the caller to log after unlocking.
std::string AuditEntryStream::spoolItem(const auditItem& item) {
  Spool* spool = d_->spool();
  std::string fallBack;
  if (spool && !spoolOff_) {
    std::string records;
    if (!file_) records = spoolHead("");
    if (!item.summary.empty()) records += spoolRecord(SpoolRecordType::Summary, item.summary);
    if (!item.detail.empty()) records += spoolRecord(SpoolRecordType::Text, item.detail);
    if (!file_) {
      Result<std::shared_ptr<SpoolFile>> made = spool->create(records);
      if (made.ok()) {
        file_ = std::move(made).value();
        file_->setEntryId(Id());
        if (ClosedAt() != Clock::TimePoint{}) file_->markClosed();
        // Positions in a file count from its own first byte of text, so the base is taken before
        // this item is added. A file begun after 5000 bytes has base 5000, and a taken total of
        // 5300 is recorded in it as 300.
        fileTextBase_ = textWritten_;
        fileSummaryBase_ = summariesWritten_;
      } else {
        fallBack = leaveSpool(made.error());
      }
    } else if (Error err = file_->append(records)) {
      fallBack = leaveSpool(err);
    }
  }
  // Counted even without a file, so that a file started later gets the right base.
  textWritten_ += item.detail.size();
  if (!item.summary.empty()) ++summariesWritten_;
  return fallBack;
}

// Called with mu_ held. Removes the file and returns the line to log, or an empty string when the
// cap evicted it.
std::string AuditEntryStream::leaveSpool(const Error& err) {
  // Never again for this entry: a later write that fitted would leave a hole in the file.
  spoolOff_ = true;
  const bool dropped = file_ && file_->evicted();  // the cap said so in the log already
  if (file_) file_->remove();
  file_ = nullptr;
  if (dropped) return std::string();
  return printf_format::sprintf(
      "Audit entry %d: its text is kept in memory only, the spool refused it: %s\n", Id(),
      err.message());
}

std::string AuditEntryStream::spoolRecords(std::string_view records) {
  if (!file_) return std::string();
  // A record that cannot be written would make a resumed entry send again what the platform
  // holds: the file goes, and the entry carries on in memory.
  Error err = file_->append(records);
  return err ? leaveSpool(err) : std::string();
}

// Records how far delivery has come: Sent before a request goes out, Acked after its success.
// offsetAfter is the platform offset that follows the text covered.
void AuditEntryStream::spoolProgress(SpoolRecordType type, uint64_t offsetAfter) {
  std::string fallBack;
  {
    MutexLock lock(mu_);
    fallBack = spoolRecords(spoolAckedRecord(type, textTaken_.load() - fileTextBase_, offsetAfter,
                                             summariesTaken_.load() - fileSummaryBase_));
  }
  if (!fallBack.empty()) d_->logAsync(std::move(fallBack));
}

void AuditEntryStream::spoolSync() {
  std::shared_ptr<SpoolFile> file;
  {
    MutexLock lock(mu_);
    file = file_;
  }
  if (!file) return;
  // Syncs without mu_, so writers do not wait for the disk. By the time it fails, another thread
  // may have dropped or replaced the file, hence the comparison below before leaving the spool.
  Error err = file->sync();
  if (!err) return;
  std::string fallBack;
  {
    MutexLock lock(mu_);
    if (file_ == file) fallBack = leaveSpool(err);
  }
  if (!fallBack.empty()) d_->logAsync(std::move(fallBack));
}

// Moves what is queued into batch_. The swap keeps mu_ held only briefly, and the copying happens
// unlocked, so one thread at a time may run this for an entry. The queue is taken before the
// overflow because its items are older.
void AuditEntryStream::gather() {
  std::deque<auditItem> items;
  Batch overflow;
  uint64_t overflowItems = 0;
  {
    MutexLock lock(mu_);
    items.swap(items_);
    if (overflowItems_ != 0) {
      std::swap(overflow, overflow_);
      overflowItems = overflowItems_;
      overflowItems_ = 0;
    }
    room_.notify_all();
  }
  for (auditItem& item : items) take(std::move(item));
  if (overflowItems == 0) return;
  overflow.detail.forEachPiece([&](std::string_view piece) { batch_.detail.append(piece); });
  if (!overflow.summary.empty()) batch_.summary = std::move(overflow.summary);
  taken_ += overflowItems;
}

void AuditEntryStream::report(std::string text) {
  if (IsLog()) {
    d_->printf("%s", text);
  } else {
    d_->logAsync(std::move(text));
  }
}

// Starts delivery once the host has a connection. The pending count goes up with each request
// scheduled here and comes down only when that request succeeds, so retries do not count twice.
void AuditEntryStream::connected() {
  gather();
  if (Id() == 0) {
    {
      MutexLock lock(mu_);
      phase_ = Phase::Creating;
    }
    d_->addPendingAudits(1);
    d_->schedule(shared_from_this(), SlotUse::Create);
    return;
  }
  d_->aeRegistryAdd(Id(), shared_from_this());
  {
    MutexLock lock(mu_);
    phase_ = Phase::Appending;
  }
  if (batch_.empty()) {
    markDelivered();  // what was taken carried nothing to send
    settle();
    return;
  }
  d_->addPendingAudits(1);
  d_->schedule(shared_from_this(), SlotUse::Append);
}

void AuditEntryStream::serve(SlotUse use, std::string& body) {
  if (use == SlotUse::Create) {
    serveCreate(body);
  } else {
    serveAppend(body);
  }
}

// Gathers first, so the create request carries the text written while the entry waited for its
// slot. Without a connection it asks for another slot at once; after other errors it waits
// backOff_, which grows with each failure.
void AuditEntryStream::serveCreate(std::string& body) {
  gather();
  spoolSync();
  Error err = createAuditEntry(body);
  if (err.Is(errorNoConn)) {  // the next slot sets the pace
    d_->schedule(shared_from_this(), SlotUse::Create);
    return;
  }
  if (!err.ok()) {
    report(printf_format::sprintf("Error creating audit entry: %s\n", err.message()));
    d_->scheduleCreateAfter(shared_from_this(), d_->clock().now() + backOff_);
    backOff_ = kCreateBackOff.after(backOff_);
    return;
  }
  d_->addPendingAudits(-1);
  // The offset counts bytes without carriage returns and before escaping: 120 bytes sent with the
  // create make the first append start at offset 120.
  offset_ = batch_.detail.size();
  batch_.clear();
  markDelivered();
  std::string fallBack;
  {
    MutexLock lock(mu_);
    if (file_) file_->setEntryId(Id());
    fallBack = spoolRecords(spoolIdRecord(Id()));
  }
  if (!fallBack.empty()) d_->logAsync(std::move(fallBack));
  spoolProgress(SpoolRecordType::Acked, offset_);
  {
    MutexLock lock(mu_);
    // Must come before settle: a write arriving after settle's check wakes the uploader only if it
    // finds this phase.
    phase_ = Phase::Appending;
  }
  settle();
}

void AuditEntryStream::serveAppend(std::string& body) {
  gather();
  if (d_->Client()) {  // the request goes out: if its answer never comes, it may have landed
    // Recorded and synced before the request. If the process dies before the answer, a resumed
    // entry can tell that this text may already be with the platform.
    spoolProgress(SpoolRecordType::Sent, offset_ + batch_.detail.size());
    spoolSync();
  }
  Error err = appendAuditEntry(body);
  if (!err.ok()) {
    if (!err.Is(errorNoConn)) {
      report(printf_format::sprintf("Error appending to audit entry: %s\n", err.message()));
    }
    if (lastStatus_ >= 400 && lastStatus_ < 500) (void)skipSentText();  // a refused offset
    d_->schedule(shared_from_this(), SlotUse::Append);
    return;
  }
  sentOffset_ = 0;
  d_->addPendingAudits(-1);
  offset_ += batch_.detail.size();
  batch_.clear();
  markDelivered();
  spoolProgress(SpoolRecordType::Acked, offset_);
  settle();
}

// Used when the platform refuses a resumed entry's offset, taken as a sign that the earlier
// request had landed. With offset 100, 80 bytes pending, sentText_ 50 and sentOffset_ 150, it
// drops the first 50 bytes and goes on with 30 at offset 150. Clearing sentOffset_ keeps a later
// refusal from dropping text again.
bool AuditEntryStream::skipSentText() {
  if (sentOffset_ == 0) return false;
  std::string text = batch_.detail.str();
  batch_.detail.clear();
  batch_.detail.append(std::string_view(text).substr(std::min<size_t>(sentText_, text.size())));
  offset_ = sentOffset_;
  sentOffset_ = 0;
  return true;
}

// Loads a spooled entry into a fresh one, before connected; it overwrites counters and does not
// set id_, which the constructor must have been given. The content is written to a new file whose
// Start record names the old one and whose last record is Ready. On false there is no new file,
// but the entry is loaded all the same and can be sent from memory.
bool AuditEntryStream::resume(const Spool::Found& found) {
  const SpooledEntry& e = found.entry;
  Spool* spool = d_->spool();
  std::string head =
      spoolRecord(SpoolRecordType::Start, std::filesystem::path(found.path).filename().string());
  if (e.id != 0) head += spoolIdRecord(e.id);
  // A create request needs the summary, so an entry without an id keeps it in any case.
  const bool summary = e.id == 0 || e.summaryPending;
  if (summary) head += spoolRecord(SpoolRecordType::Summary, e.summary);
  if (!e.text.empty()) head += spoolRecord(SpoolRecordType::Text, e.text);
  if (e.sentOffset != 0) {
    // The new file's text starts at the first undelivered byte, so its acknowledged position is 0
    // while the platform offset stays e.offset.
    head += spoolAckedRecord(SpoolRecordType::Acked, 0, e.offset, 0);
    head += spoolAckedRecord(SpoolRecordType::Sent, e.sentText, e.sentOffset, 0);
  } else if (e.id != 0) {
    head += spoolAckedRecord(SpoolRecordType::Acked, 0, e.offset, 0);
  }
  head += spoolRecord(SpoolRecordType::Ready, "");
  Result<std::shared_ptr<SpoolFile>> made =
      spool ? spool->create(head) : Result<std::shared_ptr<SpoolFile>>(Error::New("no spool"));
  offset_ = e.offset;
  sentText_ = e.sentText;
  sentOffset_ = e.sentOffset;
  batch_.detail.append(e.text);
  if (summary) batch_.summary = e.summary;
  textTaken_.store(e.text.size());
  summariesTaken_.store(summary ? 1 : 0);
  // Everything carried over counts as one item that is already taken, since it sits in batch_ and
  // not in the queue.
  taken_ = 1;
  written_.store(1);
  {
    MutexLock lock(mu_);
    textWritten_ = e.text.size();
    summariesWritten_ = summary ? 1 : 0;
    if (made.ok()) {
      file_ = std::move(made).value();
      file_->setEntryId(e.id);
      file_->markClosed();  // a resumed entry is closed
    } else {
      spoolOff_ = true;
    }
  }
  Close();
  return made.ok();
}

// Runs after the batch is delivered or when it was empty. Checking the queue and clearing
// scheduled_ under one lock loses no wake-up: a write is either seen here or finds scheduled_
// false and schedules the entry itself.
void AuditEntryStream::settle() {
  bool more = false;
  bool endedNow = false;
  {
    MutexLock lock(mu_);
    if (phase_ == Phase::Ended) return;
    if (!items_.empty() || overflowItems_ != 0) {
      more = true;
    } else if (queueEnded_) {
      markEnded();
      endedNow = true;
      if (file_) file_->remove();
      file_ = nullptr;
    } else {
      scheduled_ = false;  // idle: the next write hands the entry back to the uploader
      // Everything is with the platform: a closed entry's file goes, and so does a long-lived
      // entry's (the log's) once it is large; the next write starts a new one.
      if (file_ && (ClosedAt() != Clock::TimePoint{} || file_->size() > kSpoolFileRotate)) {
        file_->remove();
        file_ = nullptr;
      }
    }
  }
  if (more) {
    d_->addPendingAudits(1);
    d_->schedule(shared_from_this(), SlotUse::Append);
    return;
  }
  batch_.detail.release();  // idle or done: hold no large buffers meanwhile
  if (endedNow) d_->entryEnded(this);
}

// Only a 201 whose Location holds an id that fits 64 bits is success; a longer run of digits
// matches the pattern but fails in from_chars. batch_ is left untouched for the caller to clear.
Error AuditEntryStream::createAuditEntry(std::string& body) {
  const std::string& summary = batch_.summary;
  const PendingDetail& detail = batch_.detail;
  std::shared_ptr<pxclient::Client> client = d_->Client();
  std::string href = d_->SelfHref();
  // The auditee's href is needed as well as the client, so a client alone still counts as no
  // connection.
  if (!client || href.empty()) return errorNoConn;
  body.assign(printf_format::sprintf(
      "audit_entry[auditee_href]=%s&audit_entry[summary]=%s&notify=Notification", href,
      queryEscape(shortenSummary(summary))));
  if (!detail.empty()) {
    body.append("&audit_entry[detail]=");
    appendEscaped(body, detail);
  }
  Result<net::ResponsePtr> r = client->PostNolog("/api/audit_entries", kFormType, body);
  if (!r.ok()) return r.error();
  net::ResponsePtr resp = std::move(r).value();  // dropping it closes the body
  if (!resp) return Error::New("empty response");
  if (resp->statusCode != 201)
    return Error::New(printf_format::sprintf("expected 201 got %s", resp->status));
  std::string location = resp->headers.get("Location");
  std::string digits;
  uint64_t id = 0;
  if (!RE2::PartialMatch(location, aeHrefRE(), &digits) ||
      std::from_chars(digits.data(), digits.data() + digits.size(), id).ec != std::errc()) {
    return Error::New(printf_format::sprintf("cannot parse href: %s", location));
  }
  // Stored before the entry is registered, so whoever finds it in the registry sees its id.
  id_.store(id);
  d_->aeRegistryAdd(id, shared_from_this());
  d_->printf("Audit entry created, id=%d\n", id);
  return Error();
}

// Sends the batch at offset_, and the summary only if a new one is waiting. A 204 is the only
// success.
Error AuditEntryStream::appendAuditEntry(std::string& body) {
  const std::string& summary = batch_.summary;
  const PendingDetail& detail = batch_.detail;
  std::shared_ptr<pxclient::Client> client = d_->Client();
  if (!client) return errorNoConn;
  body.assign(printf_format::sprintf("offset=%d", offset_));
  if (!summary.empty()) {
    body.append("&notify=Notification&summary=");
    body.append(queryEscape(shortenSummary(summary)));
  }
  if (!detail.empty()) {
    body.append("&detail=");
    appendEscaped(body, detail);
  }
  // Stays 0 when no answer comes, so serveAppend does not take a transport error for a refused
  // offset.
  lastStatus_ = 0;
  Result<net::ResponsePtr> r = client->PostNolog(
      printf_format::sprintf("/api/audit_entries/%d/append", Id()), kFormType, body);
  if (!r.ok()) return r.error();
  net::ResponsePtr resp = std::move(r).value();
  if (!resp) return Error::New("empty response");
  lastStatus_ = resp->statusCode;
  if (resp->statusCode != 204)
    return Error::New(printf_format::sprintf("expected 204 got %s", resp->status));
  return Error();
}

}  // namespace wdl::audit
