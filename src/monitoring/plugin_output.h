// The line parser of a custom plugin's standard output: complete lines that begin with "PUTVAL "
// go to a queue of 128 lines for the daemon's next cycle; anything else is logged and dropped; the
// unfinished last line waits for the rest of it in the next chunk, also across a restart of the
// plugin's process.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/mutex.h"

namespace wdl::monitoring {

// The longest line a plugin may print, its line feed included. A longer one is dropped with a log
// line and reading goes on after its end, so a runaway plugin costs at most this much memory.
inline constexpr size_t kMaxPluginLine = 65536;
inline constexpr size_t kPluginQueueLines = 128;

class PluginOutput : public std::enable_shared_from_this<PluginOutput> {
 public:
  explicit PluginOutput(std::string name, bool debug = false);

  // The writer for the output copy of a process about to start. Only the newest feed reaches the
  // parser: the one before it is cut off (a write of it waiting for room gives up, its later chunks
  // are dropped), so the output copy of an ended process neither mixes its rest into the
  // successor's lines nor stays blocked on a full queue. The feed shares the ownership of this
  // parser, which must be held by a shared_ptr.
  std::shared_ptr<Writer> attach() EXCLUDES(mu_);

  // Takes the next chunk as the newest feed does. Blocks while the queue is full, which holds the
  // plugin back until the daemon drains it; gives the line up once the queue is closed.
  void Write(std::string_view chunk) EXCLUDES(mu_);

  // The queued lines, each ending in "\n", taken without waiting, appended to `out`.
  void drainTo(std::string& out) EXCLUDES(mu_);
  // Wakes a blocked Write for good: what it and later calls would queue is dropped.
  void close() EXCLUDES(mu_);

 private:
  class Feed;

  // False when `feed` was cut off or the queue closed before the chunk was taken whole.
  bool write(uint64_t feed, std::string_view chunk) EXCLUDES(mu_);
  bool takeLine(uint64_t feed, std::string_view line, UniqueMutexLock& lock) REQUIRES(mu_);
  bool accepts(uint64_t feed) const REQUIRES(mu_) { return !closed_ && feed == feed_; }

  const std::string name_;
  const bool debug_;

  Mutex mu_;
  std::condition_variable changed_;    // room in the queue, a newer feed, or the queue closed
  uint64_t feed_ GUARDED_BY(mu_) = 0;  // the feed whose chunks are taken
  // The unfinished line, and whether the current line is being skipped for its length.
  std::optional<std::string> pending_ GUARDED_BY(mu_);
  bool skipping_ GUARDED_BY(mu_) = false;
  std::deque<std::string> queue_ GUARDED_BY(mu_);  // at most kPluginQueueLines
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace wdl::monitoring
