#include "audit/spool.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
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
  MutexLock lock(mu_);
  if (file_) (void)file_->close();  // the records written are all that counts
}

Error SpoolFile::append(std::string_view records) {
  {
    MutexLock lock(mu_);
    if (!file_) return Error::New("spool file removed");
    if (!spool_.reserve(records.size())) {
      return Error::New(printf_format::sprintf("the audit spool is full (%d bytes)", spool_.bytes()));
    }
    if (Error err = file_->write(records)) {
      // What part reached the file is a torn record for the reader; nothing more is written.
      spool_.release(records.size());
      return err;
    }
    size_.fetch_add(records.size());
    if (dirty_) return Error();
    dirty_ = true;
  }
  spool_.markDirty(shared_from_this());
  return Error();
}

Error SpoolFile::sync() {
  MutexLock lock(mu_);
  if (!file_ || !dirty_) return Error();
  dirty_ = false;
  spool_.countSync();
  return file_->sync();
}

void SpoolFile::remove() {
  {
    MutexLock lock(mu_);
    if (!file_) return;
    (void)file_->close();  // the file is removed next
    file_ = nullptr;
  }
  spool_.release(size_.exchange(0));
  (void)spool_.os_.removeFile(path_);  // a file left over is removed at the next start
}

Spool::Spool(os::Os& os, Clock& clock, std::string dir, uint64_t capBytes)
    : os_(os), clock_(clock), dir_(std::move(dir)), cap_(capBytes) {}

Spool::~Spool() { stop(); }

Error Spool::start() {
  if (Error err = os_.mkdirAll(dir_, 0700)) return err;
  flusher_ = std::thread([this] {
    setThreadName("wdl-audit-spool");
    flushTask();
  });
  return Error();
}

void Spool::stop() {
  {
    MutexLock lock(mu_);
    stop_.request_stop();
  }
  dirtied_.notify_all();
  if (flusher_.joinable()) flusher_.join();
}

bool Spool::reserve(uint64_t n) {
  uint64_t now = bytes_.load();
  do {
    if (now + n > cap_) return false;
  } while (!bytes_.compare_exchange_weak(now, now + n));
  return true;
}

void Spool::markDirty(std::shared_ptr<SpoolFile> f) {
  {
    MutexLock lock(mu_);
    dirty_.push_back(f);
  }
  dirtied_.notify_all();
}

void Spool::flushTask() {
  for (;;) {
    std::vector<std::weak_ptr<SpoolFile>> dirty;
    {
      UniqueMutexLock lock(mu_);
      lock.wait(dirtied_,
                [&]() REQUIRES(mu_) { return stop_.stop_requested() || !dirty_.empty(); });
      dirty.swap(dirty_);
    }
    for (auto& weak : dirty) {
      if (auto f = weak.lock()) (void)f->sync();  // the text stays in memory until delivered
    }
    // Writes that come meanwhile wait for the next round: at most one flush a second per file.
    if (!clock_.waitFor(kFlushInterval, stop_.get_token())) {
      MutexLock lock(mu_);
      for (auto& weak : dirty_) {
        if (auto f = weak.lock()) (void)f->sync();  // as above
      }
      dirty_.clear();
      return;
    }
  }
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
