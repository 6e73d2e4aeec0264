// The audit spool: one append-only file per audit entry in a directory of its own, so that the
// text of an entry survives a crash of the agent until the platform has it (see spool_file.h for
// the records). Writes go to the file at once; they are flushed to the device at least once a
// second (by the spool's own thread) and before every upload of their entry. The spool's size is
// capped: a write that would pass the cap, or that the disk refuses, is not spooled, and its entry
// carries on in memory.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audit/spool_file.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "os/os.h"

namespace wdl::audit {

class Spool;

// One entry's file. Not copyable; removed from disk by remove() only.
class SpoolFile : public std::enable_shared_from_this<SpoolFile> {
 public:
  SpoolFile(Spool& spool, std::string path, std::unique_ptr<os::WritableFile> file);
  ~SpoolFile();
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  // Appends framed records; an error when the cap or the disk refuses them (nothing of them
  // counts then).
  Error append(std::string_view records) EXCLUDES(mu_);
  // Flushes what was appended to the device, when anything was.
  Error sync() EXCLUDES(mu_);
  // Closes and deletes the file.
  void remove() EXCLUDES(mu_);
  const std::string& path() const { return path_; }
  uint64_t size() const { return size_.load(); }

 private:
  Spool& spool_;
  const std::string path_;
  std::atomic<uint64_t> size_{0};
  Mutex mu_;
  std::unique_ptr<os::WritableFile> file_ GUARDED_BY(mu_);
  bool dirty_ GUARDED_BY(mu_) = false;
};

class Spool {
 public:
  // Files go into `dir`, at most `capBytes` in all.
  Spool(os::Os& os, Clock& clock, std::string dir, uint64_t capBytes);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Creates the directory and starts the flushing thread.
  Error start();
  // Ends the flushing thread after a last flush. Idempotent.
  void stop();

  // What an earlier process left, oldest first: each file read up to its clean end. A file that
  // another one replaces, and a file that is no spool at all, are deleted, not returned.
  struct Found {
    std::string path;
    SpooledEntry entry;
    uint64_t size = 0;
  };
  std::vector<Found> readAll();

  // A new file that begins with `head` (a Start record and what follows), flushed to the device;
  // an error when the cap or the disk refuses it.
  Result<std::shared_ptr<SpoolFile>> create(std::string_view head);
  // Deletes a file found by readAll().
  void removeFound(const Found& f);

  const std::string& dir() const { return dir_; }
  uint64_t bytes() const { return bytes_.load(); }
  uint64_t syncs() const { return syncs_.load(); }

 private:
  friend class SpoolFile;
  // Counts `n` more bytes against the cap; false when they do not fit.
  bool reserve(uint64_t n);
  void release(uint64_t n) { bytes_.fetch_sub(n); }
  void markDirty(std::shared_ptr<SpoolFile> f) EXCLUDES(mu_);
  void countSync() { syncs_.fetch_add(1); }
  void flushTask();

  os::Os& os_;
  Clock& clock_;
  const std::string dir_;
  const uint64_t cap_;
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> syncs_{0};
  std::atomic<uint64_t> created_{0};

  Mutex mu_;
  std::condition_variable dirtied_;
  // Files written to since their last flush; flushed together once a second.
  std::vector<std::weak_ptr<SpoolFile>> dirty_ GUARDED_BY(mu_);
  std::stop_source stop_;
  std::thread flusher_;
};

}  // namespace wdl::audit
