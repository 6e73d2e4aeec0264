#include "audit/daemon.h"

#include <limits>
#include <utility>

#include "audit/audit_entry_stream.h"
#include "base/io.h"
#include "base/log.h"
#include "base/printf_format.h"
#include "base/thread_name.h"

namespace wdl::audit {

namespace {

constexpr std::chrono::seconds kFlushLimit{15};
constexpr std::chrono::milliseconds kFlushPoll{500};
constexpr int32_t kFlushAccelFactor = 100;

Printf defaultPrintf() {
  auto out = stdoutWriter();
  return [out](std::string_view text) { (void)out->write(text); };  // nowhere to report it
}

}  // namespace

std::shared_ptr<Daemon> Daemon::NewDaemon(Clock* clock, Printf printf) {
  std::shared_ptr<Daemon> d(new Daemon(clock, std::move(printf)));
  d->init();
  return d;
}

Daemon::Daemon(Clock* clock, Printf printf)
    : clock_(clock ? clock : &systemClock()),
      printf_(printf ? std::move(printf) : defaultPrintf()),
      uploader_(Uploader::Deps{clock_, [this] { return Client() && !SelfHref().empty(); },
                               [this](SlotUse use) { return getAuditEntrySlot(use); }}) {}

Daemon::~Daemon() { Stop(); }

void Daemon::init() {
  cleanup_ = std::thread([this] {
    setThreadName("wdl-audit-clean");
    cleanupTask();
  });
  for (size_t i = 0; i < auditEntrySlots_.capacity(); ++i) auditEntrySlots_.tryPut();
  refill_ = std::thread([this] {
    setThreadName("wdl-audit-slots");
    refillTask();
  });
  reporter_ = std::thread([this] {
    setThreadName("wdl-audit-log");
    reporterTask();
  });
  uploader_.start();
}

void Daemon::Stop() {
  if (!stop_.request_stop()) return;  // stopped before
  auditEntrySlots_.close();
  triggerCleanup_.close();
  uploader_.stop();
  if (spool_) spool_->stop();
  for (const auto& ae : uploader_.release()) ae->endQueue();
  if (refill_.joinable()) refill_.join();
  if (cleanup_.joinable()) cleanup_.join();
  {
    MutexLock lock(reportMutex_);
    reportsClosed_ = true;
  }
  reportReady_.notify_all();
  if (reporter_.joinable()) reporter_.join();
  // Entries hold the daemon: drop the registry's references so both can be freed.
  MutexLock lock(aeRegistryMutex_);
  aeRegistry_.clear();
}

void Daemon::UseSpool(os::Os& os, const std::string& dir, uint64_t capBytes) {
  auto spool = std::make_unique<Spool>(os, *clock_, dir, capBytes,
                                       [this](std::string line) { logAsync(std::move(line)); });
  if (Error err = spool->start()) {
    logf("Audit spool %s cannot be used, audit text is kept in memory only: %s\n", dir,
         err.message());
    return;
  }
  std::vector<Spool::Found> found = spool->readAll();
  spool_ = std::move(spool);
  spoolPtr_.store(spool_.get());
  std::shared_ptr<EntryHost> host(shared_from_this(), static_cast<EntryHost*>(this));
  int entries = 0;
  uint64_t bytes = 0;
  for (const Spool::Found& f : found) {
    const SpooledEntry& e = f.entry;
    if (e.text.empty() && !(e.summaryPending || e.id == 0)) {
      spool_->removeFound(f);  // the platform has it all
      continue;
    }
    auto ae = std::make_shared<AuditEntryStream>(e.id, host, auditEntryQueue_);
    (void)ae->resume(f);  // its text is in memory now, in a new file or not
    spool_->removeFound(f);
    if (!uploader_.add(ae)) {
      ae->endQueue();
      continue;
    }
    ++entries;
    bytes += e.text.size();
  }
  if (entries == 0) return;
  logf("Resumed %d audit entries with %d bytes of text from the audit spool %s\n", entries, bytes,
       dir);
}

// Returns its own reference, so a request under way keeps its client alive when SetClient replaces
// it.
std::shared_ptr<pxclient::Client> Daemon::Client() const {
  ReaderMutexLock lock(clientMutex_);
  return client_;
}

void Daemon::SetClient(std::shared_ptr<pxclient::Client> client) {
  WriterMutexLock lock(clientMutex_);
  client_ = std::move(client);
}

std::string Daemon::SelfHref() const {
  ReaderMutexLock lock(selfHrefMutex_);
  return selfHref_;
}

void Daemon::SetSelfHref(std::string href) {
  WriterMutexLock lock(selfHrefMutex_);
  selfHref_ = std::move(href);
}

std::shared_ptr<AuditEntry> Daemon::NewAuditEntry(const std::string& summary) {
  return NewAuditEntryWithId(0, summary);
}

std::shared_ptr<AuditEntry> Daemon::NewAuditEntryWithId(uint64_t id, const std::string& summary) {
  std::shared_ptr<AuditEntryStream> ae = aeRegistryGet(id);
  if (id != 0 && ae) {
    logf("Hooking into existing audit entry %d\n", id);
    ae->UpdateSummary(summary);
  } else {
    // The entry holds the daemon, seen through its host side only.
    std::shared_ptr<EntryHost> host(shared_from_this(), static_cast<EntryHost*>(this));
    ae = std::make_shared<AuditEntryStream>(id, std::move(host), auditEntryQueue_);
    ae->UpdateSummary(summary);
    if (!uploader_.add(ae)) ae->endQueue();  // stopped
  }
  if (aeRegistryLen() > cleanupThreshold_) triggerCleanup_.trySend(true);
  return ae;
}

// A newly created entry is added twice, by createAuditEntry and then by runWorker; the second call
// stores the same pointer again.
void Daemon::aeRegistryAdd(uint64_t id, std::shared_ptr<AuditEntryStream> ae) {
  MutexLock lock(aeRegistryMutex_);
  aeRegistry_[id] = std::move(ae);
}

void Daemon::aeRegistryDel(uint64_t id) {
  MutexLock lock(aeRegistryMutex_);
  aeRegistry_.erase(id);
}

std::shared_ptr<AuditEntryStream> Daemon::aeRegistryGet(uint64_t id) const {
  MutexLock lock(aeRegistryMutex_);
  auto it = aeRegistry_.find(id);
  return it == aeRegistry_.end() ? nullptr : it->second;
}

std::vector<uint64_t> Daemon::aeRegistryKeys() const {
  MutexLock lock(aeRegistryMutex_);
  std::vector<uint64_t> keys;
  keys.reserve(aeRegistry_.size());
  for (const auto& [id, ae] : aeRegistry_) keys.push_back(id);
  return keys;
}

int Daemon::aeRegistryLen() const {
  MutexLock lock(aeRegistryMutex_);
  return static_cast<int>(aeRegistry_.size());
}

bool Daemon::getAuditEntrySlot(SlotUse use) { return auditEntrySlots_.take(use); }

bool Daemon::sleep(Clock::Duration d) { return clock_->waitFor(d, stop_.get_token()); }

// Adds a token as soon as the bucket has room and only then sleeps, so a full bucket after a quiet
// time lets seven requests start (six tokens and the one added when the first is taken). A sleep
// in progress is not cut short when the factor changes.
void Daemon::refillTask() {
  while (auditEntrySlots_.put()) {
    int32_t factor = getAuditAccelFactor();
    if (factor < 1) factor = 1;
    if (!sleep(auditEntryRate_ / factor)) return;
  }
}

void Daemon::cleanupTask() {
  while (triggerCleanup_.receive()) cleanupClosedEntries();
}

// Retires the entries closed longest ago, one per round. With the registry two over the threshold
// and three entries closed, the two earliest go and the third stays registered. The scan works on
// a copy of the keys, so an id may be gone by the time it is looked up.
void Daemon::cleanupClosedEntries() {
  do {
    std::shared_ptr<AuditEntryStream> earliest;
    Clock::TimePoint earliestAt{};
    for (uint64_t id : aeRegistryKeys()) {
      std::shared_ptr<AuditEntryStream> ae = aeRegistryGet(id);
      if (!ae) continue;
      Clock::TimePoint at = ae->ClosedAt();
      // The zero time marks an entry that is still open, which is never retired.
      if (at == Clock::TimePoint{}) continue;
      if (!earliest || at < earliestAt) {
        earliest = std::move(ae);
        earliestAt = at;
      }
    }
    if (!earliest) return;
    // Takes the registry lock itself through aeRegistryDel, so that lock must not be held here.
    earliest->finalize();
  } while (aeRegistryLen() > cleanupThreshold_);
}

// The first caller runs the flush without holding the lock, and callers arriving meanwhile wait
// for it to end. Later calls return at once until ResetAEFlush.
void Daemon::FlushAuditEntries() {
  UniqueMutexLock lock(flushMutex_);
  if (flushState_ == FlushState::Idle) {
    flushState_ = FlushState::Running;
    lock.unlock();
    doFlushAuditEntries();
    lock.lock();
    flushState_ = FlushState::Done;
    flushDone_.notify_all();
    return;
  }
  while (flushState_ != FlushState::Done) lock.wait(flushDone_);
}

void Daemon::ResetAEFlush() {
  MutexLock lock(flushMutex_);
  if (flushState_ == FlushState::Done) flushState_ = FlushState::Idle;
}

void Daemon::doFlushAuditEntries() {
  logf("Flushing audit entries\n");
  setAuditAccelFactor(kFlushAccelFactor);
  struct ResetFactor {
    Daemon* d;
    ~ResetFactor() { d->setAuditAccelFactor(1); }
  } reset{this};
  for (size_t i = 0; i < auditEntrySlots_.capacity(); ++i) auditEntrySlots_.tryPut();
  // Taken after the log line above, so the flush also waits for it.
  const std::vector<WrittenMark> marks = writtenMarks();
  const Clock::TimePoint deadline = clock_->now() + kFlushLimit;
  while (pendingAudits() != 0 || !delivered(marks)) {
    if (clock_->now() >= deadline) {
      logf("Audit entries were not all flushed in within %d seconds and some may have been lost.\n",
           static_cast<int>(kFlushLimit.count()));
      return;
    }
    if (!sleep(kFlushPoll)) return;
  }
}

std::vector<Daemon::WrittenMark> Daemon::writtenMarks() {
  std::vector<WrittenMark> marks;
  for (auto& ae : uploader_.live()) {
    if (!ae->ended()) marks.emplace_back(ae, ae->written());
  }
  return marks;
}

bool Daemon::delivered(const std::vector<WrittenMark>& marks) const {
  // Without a client or an href no request can be made, so waiting would only use up the time
  // limit.
  if (!Client() || SelfHref().empty()) return true;
  for (const auto& [entry, written] : marks) {
    if (!entry->deliveredThrough(written)) return false;
  }
  return true;
}

void Daemon::logAsync(std::string text) {
  {
    MutexLock lock(reportMutex_);
    if (reportsClosed_) return;
    reports_.push_back(std::move(text));
  }
  reportReady_.notify_one();
}

void Daemon::reporterTask() {
  UniqueMutexLock lock(reportMutex_);
  for (;;) {
    while (!reportsClosed_ && reports_.empty()) lock.wait(reportReady_);
    if (reports_.empty()) return;  // closed and drained
    std::string text = std::move(reports_.front());
    reports_.pop_front();
    lock.unlock();
    // Written with the lock released, so logAsync callers never wait for the logger.
    logLine(text);
    lock.lock();
  }
}

}  // namespace wdl::audit
