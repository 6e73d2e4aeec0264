#include "audit/audit_entry_stream.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/escape.h"
#include "base/gofmt.h"
#include "base/log.h"

namespace wdl::audit {

namespace {

constexpr std::chrono::seconds kConnectionPoll{1};
constexpr std::chrono::seconds kCreateBackOffStart{1};
constexpr std::chrono::seconds kCreateBackOffMax{300};
constexpr const char* kFormType = "application/x-www-form-urlencoded";

const RE2& aeHrefRE() {
  static const RE2 re("audit_entries/(\\d+)");
  return re;
}

// The text without carriage returns; the platform keeps bare line feeds. Copies whole runs
// between carriage returns, so the cost stays that of a memcpy.
std::string withoutCarriageReturns(std::string_view s) {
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

// Counts one create or append operation as in flight for the daemon's flush, on every way out.
class PendingAudit {
 public:
  explicit PendingAudit(EntryHost& d) : d_(d) { d_.addPendingAudits(1); }
  ~PendingAudit() { d_.addPendingAudits(-1); }
  PendingAudit(const PendingAudit&) = delete;
  PendingAudit& operator=(const PendingAudit&) = delete;

 private:
  EntryHost& d_;
};

}  // namespace

AuditEntryStream::AuditEntryStream(uint64_t id, std::shared_ptr<EntryHost> d, size_t queueCapacity)
    : id_(id), d_(std::move(d)), q_(queueCapacity) {}

void AuditEntryStream::Close() {
  Clock::TimePoint now = d_->clock().now();
  std::lock_guard<std::mutex> lock(closedAtMutex_);
  closedAt_ = now;
}

Clock::TimePoint AuditEntryStream::ClosedAt() const {
  std::lock_guard<std::mutex> lock(closedAtMutex_);
  return closedAt_;
}

void AuditEntryStream::Tee(std::shared_ptr<WriteCloser> w) {
  std::lock_guard<std::mutex> lock(teeMutex_);
  tee_ = std::move(w);
}

void AuditEntryStream::WriteString(std::string_view str) {
  bool queued;
  {
    std::lock_guard<std::mutex> writeLock(writeMutex_);
    std::shared_ptr<WriteCloser> tee;
    {
      std::lock_guard<std::mutex> lock(teeMutex_);
      tee = tee_;
    }
    if (tee && !tee->write(str).ok()) {
      (void)stderrWriter()->write(gofmt::sprintf("Failed to tee.Write() audit entry %d\n", Id()));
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

bool AuditEntryStream::enqueue(auditItem item) {
  if (!IsLog()) {
    if (!q_.send(std::move(item))) return false;
    written_.fetch_add(1);
    return true;
  }
  std::lock_guard<std::mutex> lock(overflowMutex_);
  if (q_.closed()) return false;
  // Only writers add to the queue, and for this entry they all hold overflowMutex_: a free place
  // seen here is still free for the send, which therefore does not wait.
  if (overflowItems_ == 0 && q_.size() < q_.capacity()) {
    if (!q_.send(std::move(item))) return false;
  } else {
    overflow_.detail.append(item.detail);
    if (!item.summary.empty()) overflow_.summary = std::move(item.summary);
    ++overflowItems_;
  }
  written_.fetch_add(1);
  return true;
}

void AuditEntryStream::finalize() {
  d_->aeRegistryDel(Id());
  d_->printf("AE: closed audit entry %d\n", Id());
  std::shared_ptr<WriteCloser> tee;
  {
    std::lock_guard<std::mutex> lock(teeMutex_);
    tee = tee_;
  }
  if (tee) (void)tee->close();
  if (queueEnded_.exchange(true)) {
    logf("closing closed audit entry %d\n", Id());
    return;
  }
  q_.close();
}

void AuditEntryStream::take(Batch& batch, auditItem item) {
  batch.detail.append(item.detail);
  if (!item.summary.empty()) batch.summary = std::move(item.summary);
  ++taken_;
}

void AuditEntryStream::concatAuditEntryText(Batch& batch) {
  std::lock_guard<std::mutex> lock(overflowMutex_);
  while (std::optional<auditItem> item = q_.tryReceive()) take(batch, std::move(*item));
  if (overflowItems_ == 0) return;
  overflow_.detail.forEachPiece([&](std::string_view piece) { batch.detail.append(piece); });
  if (!overflow_.summary.empty()) batch.summary = std::move(overflow_.summary);
  taken_ += overflowItems_;
  overflowItems_ = 0;
  overflow_.summary.clear();
  overflow_.detail.release();  // an overflow is rare: hold no megabyte for the next
}

void AuditEntryStream::report(std::string text) {
  if (IsLog()) {
    d_->printf("%s", text);
  } else {
    d_->logAsync(std::move(text));
  }
}

void AuditEntryStream::auditEntryWorker() {
  runWorker();
  workerEnded_.store(true);
}

void AuditEntryStream::runWorker() {
  Batch batch;
  while (!d_->Client() || d_->SelfHref().empty()) {
    if (!d_->sleep(kConnectionPoll)) return;
    concatAuditEntryText(batch);
  }
  uint64_t offset = 0;
  if (Id() == 0 && !createPhase(batch, offset)) return;
  d_->aeRegistryAdd(Id(), shared_from_this());
  if (batch.empty()) {
    markDelivered();  // what was taken carried nothing to send
  } else if (!doAppend(offset, batch)) {
    return;
  }
  for (;;) {
    if (q_.size() == 0) {  // idle until the next write: hold no large buffers meanwhile
      batch.detail.release();
      std::string().swap(requestBody_);
    }
    // The overflow holds text only while the queue is not empty (it starts when the queue is
    // full and is taken with the queued items), so this wait never leaves it behind.
    std::optional<auditItem> item = q_.receive();
    if (!item) return;
    take(batch, std::move(*item));
    if (!doAppend(offset, batch)) return;
  }
}

bool AuditEntryStream::createPhase(Batch& batch, uint64_t& offset) {
  PendingAudit pending(*d_);
  Clock::Duration backOff = kCreateBackOffStart;
  for (;;) {
    if (!d_->getAuditEntrySlot(SlotUse::Create)) return false;
    concatAuditEntryText(batch);
    Error err = createAuditEntry(batch.summary, batch.detail);
    if (err.ok()) break;
    if (err.Is(errorNoConn)) continue;  // the next slot sets the pace
    report(gofmt::sprintf("Error creating audit entry: %s\n", err.message()));
    if (!d_->sleep(backOff)) return false;
    backOff = std::min<Clock::Duration>(backOff * 2, kCreateBackOffMax);
  }
  offset = batch.detail.size();
  batch.clear();
  markDelivered();
  return true;
}

bool AuditEntryStream::doAppend(uint64_t& offset, Batch& batch) {
  PendingAudit pending(*d_);
  for (;;) {
    if (!d_->getAuditEntrySlot(SlotUse::Append)) return false;
    concatAuditEntryText(batch);
    Error err = appendAuditEntry(offset, batch.summary, batch.detail);
    if (err.ok()) break;
    if (err.Is(errorNoConn)) continue;
    report(gofmt::sprintf("Error appending to audit entry: %s\n", err.message()));
  }
  offset += batch.detail.size();
  batch.clear();
  markDelivered();
  return true;
}

Error AuditEntryStream::createAuditEntry(const std::string& summary, const PendingDetail& detail) {
  std::shared_ptr<pxclient::Client> client = d_->Client();
  std::string href = d_->SelfHref();
  if (!client || href.empty()) return errorNoConn;
  std::string& body = requestBody_;
  body.assign(
      gofmt::sprintf("audit_entry[auditee_href]=%s&audit_entry[summary]=%s&notify=Notification",
                     href, queryEscape(shortenSummary(summary))));
  if (!detail.empty()) {
    body.append("&audit_entry[detail]=");
    appendEscaped(body, detail);
  }
  Result<net::ResponsePtr> r = client->PostNolog("/api/audit_entries", kFormType, body);
  if (!r.ok()) return r.error();
  net::ResponsePtr resp = std::move(r).value();  // dropping it closes the body
  if (!resp) return Error::New("empty response");
  if (resp->statusCode != 201)
    return Error::New(gofmt::sprintf("expected 201 got %s", resp->status));
  std::string location = resp->headers.get("Location");
  std::string digits;
  uint64_t id = 0;
  if (!RE2::PartialMatch(location, aeHrefRE(), &digits) ||
      std::from_chars(digits.data(), digits.data() + digits.size(), id).ec != std::errc()) {
    return Error::New(gofmt::sprintf("cannot parse href: %s", location));
  }
  id_.store(id);
  d_->aeRegistryAdd(id, shared_from_this());
  d_->printf("Audit entry created, id=%d\n", id);
  return Error();
}

Error AuditEntryStream::appendAuditEntry(uint64_t offset, const std::string& summary,
                                         const PendingDetail& detail) {
  std::shared_ptr<pxclient::Client> client = d_->Client();
  if (!client) return errorNoConn;
  std::string& body = requestBody_;
  body.assign(gofmt::sprintf("offset=%d", offset));
  if (!summary.empty()) {
    body.append("&notify=Notification&summary=");
    body.append(queryEscape(shortenSummary(summary)));
  }
  if (!detail.empty()) {
    body.append("&detail=");
    appendEscaped(body, detail);
  }
  Result<net::ResponsePtr> r =
      client->PostNolog(gofmt::sprintf("/api/audit_entries/%d/append", Id()), kFormType, body);
  if (!r.ok()) return r.error();
  net::ResponsePtr resp = std::move(r).value();
  if (!resp) return Error::New("empty response");
  if (resp->statusCode != 204)
    return Error::New(gofmt::sprintf("expected 204 got %s", resp->status));
  return Error();
}

}  // namespace wdl::audit
