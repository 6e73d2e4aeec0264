// The line parser of a custom plugin's standard output: complete lines that begin with "PUTVAL "
// go to a queue of 128 lines for the daemon's next cycle; anything else is logged and dropped; the
// unfinished last line waits for the rest of it in the next chunk.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/io.h"

namespace wdl::monitoring {

// The longest line a plugin may print, its line feed included. A longer one is dropped with a log
// line and reading goes on after its end, so a runaway plugin costs at most this much memory.
inline constexpr size_t kMaxPluginLine = 65536;
inline constexpr size_t kPluginQueueLines = 128;

class PluginOutput : public Writer {
 public:
  explicit PluginOutput(std::string name, bool debug = false);

  // Write() as the process's output copy calls it; never fails, so the copy goes on.
  Error write(std::string_view chunk) override {
    Write(chunk);
    return Error();
  }

  // Takes the next chunk of output. Blocks while the queue is full, which holds the plugin back
  // until the daemon drains it; gives the line up once the queue is closed. Called by one reader
  // at a time.
  void Write(std::string_view chunk);

  // The queued lines, each ending in "\n", taken without waiting, appended to `out`.
  void drainTo(std::string& out);
  // Wakes a blocked Write for good: what it and later calls would queue is dropped.
  void close() { queue_.close(); }

 private:
  void takeLine(std::string_view line);

  const std::string name_;
  const bool debug_;
  // Reader side only (one Write at a time): the unfinished line and whether the current line is
  // being skipped for its length.
  std::optional<std::string> pending_;
  bool skipping_ = false;
  Channel<std::string> queue_{kPluginQueueLines};
};

}  // namespace wdl::monitoring
