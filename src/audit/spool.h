// The audit spool: one append-only file per audit entry in a directory of its own, so that the
// text of an entry survives a crash of the agent until the platform has it (see spool_file.h for
// the records). Writes are group-committed: a writer only adds its records to the file's buffer in
// memory; the spool's own thread writes each buffer out as soon as it can (so what many writes gave
// meanwhile goes in one system call) and flushes what it wrote to the device at least once a
// second; an upload writes and flushes its entry's file first. A write the disk refuses makes the
// file unusable, and its entry carries on in memory. The spool's size is capped: a write that
// would pass the cap first drops the files of the oldest closed entries (their text stays in
// memory, unspooled; each drop is reported); when that is not enough it is not spooled.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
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

// One entry's file. Not copyable; removed from disk by remove() (or by the cap) only.
class SpoolFile : public std::enable_shared_from_this<SpoolFile> {
 public:
  SpoolFile(Spool& spool, std::string path, std::unique_ptr<os::WritableFile> file);
  ~SpoolFile();
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  // Adds framed records to the buffer; never waits for the disk. An error when the cap refuses
  // them (nothing of them counts then), and for good once a write failed or the file was removed.
  Error append(std::string_view records) EXCLUDES(ioMu_, mu_);
  // Writes what is buffered and flushes the file to the device, when anything was written.
  Error sync() EXCLUDES(ioMu_, mu_);
  // Writes what is buffered, without a flush.
  Error writeOut() EXCLUDES(ioMu_, mu_);
  // Closes and deletes the file.
  void remove() EXCLUDES(ioMu_, mu_);

  // What the cap needs to know of the file's entry: its platform id (0 until known) and whether
  // it is closed, so its file may go first.
  void setEntryId(uint64_t id) { entryId_.store(id); }
  void markClosed() { closed_.store(true); }
  // True once the cap dropped the file.
  bool evicted() const { return evicted_.load(); }

  const std::string& path() const { return path_; }
  uint64_t size() const { return size_.load(); }

 private:
  friend class Spool;
  // remove(), by the cap or not; the bytes it freed (0 when removed before).
  uint64_t drop(bool byCap) EXCLUDES(ioMu_, mu_);

  Spool& spool_;
  const std::string path_;
  std::atomic<uint64_t> size_{0};  // bytes appended, written or not
  std::atomic<uint64_t> entryId_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> evicted_{false};

  // Serialises the writes to the file and its flushes; writers never take it.
  Mutex ioMu_ ACQUIRED_BEFORE(mu_);
  std::unique_ptr<os::WritableFile> file_ GUARDED_BY(ioMu_);
  bool unsynced_ GUARDED_BY(ioMu_) = false;  // written since the last flush

  Mutex mu_;
  std::string buffer_ GUARDED_BY(mu_);   // appended and not yet written
  bool queued_ GUARDED_BY(mu_) = false;  // in the spool's list of buffers to write
  bool removed_ GUARDED_BY(mu_) = false;
  Error failed_ GUARDED_BY(mu_);  // the first write or flush the disk refused
};

class Spool {
 public:
  // Files go into `dir`, at most `capBytes` in all. `report` gets the lines about files the cap
  // dropped; it must not wait for any entry.
  Spool(os::Os& os, Clock& clock, std::string dir, uint64_t capBytes,
        std::function<void(std::string)> report);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Creates the directory and starts the writing thread.
  Error start();
  // Ends the writing thread after it has written and flushed everything. Idempotent.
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
  // Drops the files of closed entries other than `keep`, oldest first, until `n` more bytes fit.
  void makeRoom(uint64_t n, const SpoolFile* keep) EXCLUDES(mu_);
  // The file has a buffer to write: the writing thread takes it in turn.
  void queue(std::shared_ptr<SpoolFile> f) EXCLUDES(mu_);
  void countSync() { syncs_.fetch_add(1); }
  void writeTask();

  os::Os& os_;
  Clock& clock_;
  const std::string dir_;
  const uint64_t cap_;
  const std::function<void(std::string)> report_;
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> syncs_{0};
  std::atomic<uint64_t> created_{0};

  Mutex mu_;
  std::condition_variable queued_;  // a buffer waits, or the stop
  std::vector<std::weak_ptr<SpoolFile>> queue_ GUARDED_BY(mu_);
  // Requested when a buffer is queued: ends the writing thread's wait for the next flush.
  std::stop_source wake_ GUARDED_BY(mu_);
  // Every file made, oldest first (for the cap); expired ones are pruned as it goes.
  std::vector<std::weak_ptr<SpoolFile>> files_ GUARDED_BY(mu_);
  std::stop_source stop_;
  std::thread writer_;
};

}  // namespace wdl::audit
