#include "audit/spool.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "base/printf_format.h"
#include "base/thread_name.h"

namespace wdl::audit {

namespace {

constexpr std::chrono::seconds kFlushInterval{1};
constexpr std::string_view kSuffix = ".spool";

}  // namespace

SpoolFile::SpoolFile(Spool& spool, std::string path, std::unique_ptr<os::WritableFile> file)
    : spool_(spool), path_(std::move(path)), file_(std::move(file)) {}

SpoolFile::~SpoolFile() {
  (void)writeOut();  // the spool's thread may not have come to it yet
  MutexLock lock(ioMu_);
  if (file_) (void)file_->close();  // the records written are all that counts
}

Error SpoolFile::append(std::string_view records) {
  if (!spool_.reserve(records.size())) {
    spool_.makeRoom(records.size(), this);
    if (!spool_.reserve(records.size())) {
      return Error::New(
          printf_format::sprintf("the audit spool is full (%d bytes)", spool_.bytes()));
    }
  }
  {
    MutexLock lock(mu_);
    Error refused = removed_ ? Error::New("spool file removed") : failed_;
    if (refused) {
      spool_.release(records.size());
      return refused;
    }
    buffer_.append(records);
    size_.fetch_add(records.size());
    if (queued_) return Error();
    queued_ = true;
  }
  spool_.queue(shared_from_this());
  return Error();
}

Error SpoolFile::writeOut() {
  MutexLock io(ioMu_);
  std::string buffer;
  {
    MutexLock lock(mu_);
    buffer.swap(buffer_);
    queued_ = false;
    if (failed_ || removed_ || !file_) return failed_;
  }
  if (buffer.empty()) return Error();
  Error err = file_->write(buffer);
  if (err) {
    // What part reached the file is a torn record for the reader; nothing more is written.
    MutexLock lock(mu_);
    failed_ = err;
    return err;
  }
  unsynced_ = true;
  return Error();
}

Error SpoolFile::sync() {
  if (Error err = writeOut()) return err;
  MutexLock io(ioMu_);
  if (!file_ || !unsynced_) return Error();
  unsynced_ = false;
  spool_.countSync();
  Error err = file_->sync();
  if (err) {
    MutexLock lock(mu_);
    if (!failed_) failed_ = err;
  }
  return err;
}

void SpoolFile::remove() { (void)drop(false); }  // what it freed matters to the cap only

uint64_t SpoolFile::drop(bool byCap) {
  {
    MutexLock io(ioMu_);
    MutexLock lock(mu_);
    if (removed_) return 0;
    removed_ = true;
    if (byCap) evicted_.store(true);
    buffer_.clear();
    if (file_) (void)file_->close();  // the file is removed next
    file_ = nullptr;
  }
  const uint64_t freed = size_.exchange(0);
  spool_.release(freed);
  (void)spool_.os_.removeFile(path_);  // a file left over is removed at the next start
  return freed;
}

Spool::Spool(os::Os& os, Clock& clock, std::string dir, uint64_t capBytes,
             std::function<void(std::string)> report)
    : os_(os), clock_(clock), dir_(std::move(dir)), cap_(capBytes), report_(std::move(report)) {}

Spool::~Spool() { stop(); }

Error Spool::start() {
  if (Error err = os_.mkdirAll(dir_, 0700)) return err;
  writer_ = std::thread([this] {
    setThreadName("wdl-audit-spool");
    writeTask();
  });
  return Error();
}

void Spool::stop() {
  {
    MutexLock lock(mu_);
    stop_.request_stop();
    wake_.request_stop();
  }
  queued_.notify_all();
  if (writer_.joinable()) writer_.join();
}

bool Spool::reserve(uint64_t n) {
  uint64_t now = bytes_.load();
  do {
    if (now + n > cap_) return false;
  } while (!bytes_.compare_exchange_weak(now, now + n));
  return true;
}

void Spool::makeRoom(uint64_t n, const SpoolFile* keep) {
  std::vector<std::shared_ptr<SpoolFile>> closed;
  {
    MutexLock lock(mu_);
    std::erase_if(files_, [](const std::weak_ptr<SpoolFile>& w) { return w.expired(); });
    for (const auto& weak : files_) {
      auto f = weak.lock();
      if (f && f.get() != keep && f->closed_.load() && f->size() > 0) closed.push_back(f);
    }
  }
  for (const auto& f : closed) {
    if (bytes_.load() + n <= cap_) return;
    const uint64_t freed = f->drop(true);
    if (freed == 0) continue;
    const uint64_t id = f->entryId_.load();
    report_(printf_format::sprintf(
        "The audit spool is at its cap of %d bytes: dropped %d bytes of %s from it, whose text "
        "not yet sent is now kept in memory only\n",
        cap_, freed,
        id != 0 ? printf_format::sprintf("closed audit entry %d", id)
                : std::string("a closed audit entry not yet created")));
  }
}

void Spool::queue(std::shared_ptr<SpoolFile> f) {
  {
    MutexLock lock(mu_);
    queue_.push_back(f);
    wake_.request_stop();
  }
  queued_.notify_all();
}

void Spool::writeTask() {
  std::set<std::weak_ptr<SpoolFile>, std::owner_less<>> unsynced;  // written since the last flush
  std::optional<Clock::TimePoint> syncAt;  // when they are flushed at the latest
  auto syncAll = [&] {
    for (auto& weak : unsynced) {
      if (auto f = weak.lock()) (void)f->sync();  // a failure is the entry's to see
    }
    unsynced.clear();
    syncAt.reset();
  };
  for (;;) {
    std::vector<std::weak_ptr<SpoolFile>> queue;
    std::stop_token wake;
    {
      UniqueMutexLock lock(mu_);
      if (!syncAt) {
        lock.wait(queued_,
                  [&]() REQUIRES(mu_) { return stop_.stop_requested() || !queue_.empty(); });
      }
      queue.swap(queue_);
      if (queue.empty() && !stop_.stop_requested()) {
        wake_ = std::stop_source();
        wake = wake_.get_token();
      }
    }
    // What the writers added while the last buffers were written goes out in one write per file.
    for (auto& weak : queue) {
      auto f = weak.lock();
      if (!f || f->writeOut()) continue;
      unsynced.insert(weak);
      if (!syncAt) syncAt = clock_.after(kFlushInterval);
    }
    if (stop_.stop_requested()) {
      MutexLock lock(mu_);
      if (queue_.empty()) break;
      continue;
    }
    if (syncAt && (clock_.now() >= *syncAt || (queue.empty() && clock_.waitUntil(*syncAt, wake)))) {
      syncAll();
    }
  }
  syncAll();
}

Result<std::shared_ptr<SpoolFile>> Spool::create(std::string_view head) {
  const uint64_t ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wallNow().time_since_epoch())
          .count());
  const std::string name =
      printf_format::sprintf("%016d-%d-%d%s", ms, os_.pid(), created_.fetch_add(1) + 1, kSuffix);
  const std::string path = (std::filesystem::path(dir_) / name).string();
  Result<std::unique_ptr<os::WritableFile>> file = os_.createFile(path, 0600);
  if (!file.ok()) return file.error();
  auto f = std::make_shared<SpoolFile>(*this, path, std::move(file).value());
  {
    MutexLock lock(mu_);
    files_.push_back(f);
  }
  Error err = f->append(head);
  if (!err) err = f->sync();
  if (err) {
    f->remove();
    return err;
  }
  return f;
}

std::vector<Spool::Found> Spool::readAll() {
  std::map<std::string, Found> byName;  // names sort by age
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator(dir_, ec)) {
    const std::string name = item.path().filename().string();
    if (!name.ends_with(kSuffix)) continue;
    Result<std::optional<std::string>> bytes = os_.readFileIfExists(item.path().string());
    if (!bytes.ok() || !*bytes) continue;
    byName[name] = Found{item.path().string(), readSpoolFile(**bytes), (*bytes)->size()};
  }
  // A replacement counts once it is complete; until then the file it replaces does.
  for (auto& [name, f] : byName) {
    if (f.entry.replaces.empty() || !f.entry.valid) continue;
    auto old = byName.find(f.entry.replaces);
    if (f.entry.ready) {
      if (old != byName.end()) old->second.entry.valid = false;
    } else if (old != byName.end()) {
      f.entry.valid = false;
    }
  }
  std::vector<Found> found;
  for (auto& [name, f] : byName) {
    if (!f.entry.valid) {
      (void)os_.removeFile(f.path);  // unused either way; tried again at the next start
      continue;
    }
    bytes_.fetch_add(f.size);
    found.push_back(std::move(f));
  }
  return found;
}

void Spool::removeFound(const Found& f) {
  release(std::min<uint64_t>(bytes_.load(), f.size));
  (void)os_.removeFile(f.path);  // delivered: a file left over is read as delivered again
}

}  // namespace wdl::audit
