#include "monitoring/plugin_output.h"

#include "base/log.h"

namespace wdl::monitoring {

// One process's output copy. Its chunks come from that copy's thread only, one at a time.
class PluginOutput::Feed : public Writer {
 public:
  Feed(std::shared_ptr<PluginOutput> output, uint64_t id) : output_(std::move(output)), id_(id) {}
  // Never fails, so the copy goes on reading (and, once cut off, discarding) to the pipe's end.
  Error write(std::string_view chunk) override {
    if (!output_->write(id_, chunk) && !reported_) {
      reported_ = true;
      logf("Plugin %s: output of an ended process dropped", output_->name_);
    }
    return Error();
  }

 private:
  const std::shared_ptr<PluginOutput> output_;  // the copy may outlive the plugin's record
  const uint64_t id_;
  bool reported_ = false;
};

PluginOutput::PluginOutput(std::string name, bool debug) : name_(std::move(name)), debug_(debug) {}

std::shared_ptr<Writer> PluginOutput::attach() {
  MutexLock lock(mu_);
  ++feed_;
  changed_.notify_all();
  return std::make_shared<Feed>(shared_from_this(), feed_);
}

void PluginOutput::Write(std::string_view chunk) {
  uint64_t feed;
  {
    MutexLock lock(mu_);
    feed = feed_;
  }
  (void)write(feed, chunk);  // false: a new feed began meanwhile, and the chunk is stale
}

bool PluginOutput::write(uint64_t feed, std::string_view chunk) {
  UniqueMutexLock lock(mu_);
  if (feed != feed_) return false;
  if (closed_) return true;  // being stopped: nothing reaches anyone now
  if (debug_) {
    logf("plugin %s: plugin.buffer=%+v plugin.Write(%+v)", name_,
         pending_ ? *pending_ : std::string("<nil>"), chunk);
  }
  std::string joined;
  std::string_view text = chunk;
  if (pending_) {
    joined = std::move(*pending_);
    pending_.reset();
    joined.append(chunk);
    text = joined;
  }
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      // Unfinished: keep it for the next chunk unless it is already too long to ever fit. A "\r"
      // at its end stays, since only the next chunk tells whether it ends the line.
      if (skipping_) return true;
      if (text.size() > kMaxPluginLine) {
        logf("Plugin %s returned a line longer than %d bytes, dropped", name_, kMaxPluginLine);
        skipping_ = true;
        return true;
      }
      pending_.emplace(text);
      return true;
    }
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (skipping_) {  // the end of a line already reported as too long
      skipping_ = false;
      continue;
    }
    // Measured as it would be queued, without "\r", so the limit does not depend on where the
    // pipe cut the output.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() + 1 > kMaxPluginLine) {
      logf("Plugin %s returned a line longer than %d bytes, dropped", name_, kMaxPluginLine);
      continue;
    }
    if (!takeLine(feed, line, lock)) return !closed_;
  }
  return true;
}

// Waits for room while the feed is current; false when it was cut off or the queue closed.
bool PluginOutput::takeLine(uint64_t feed, std::string_view line, UniqueMutexLock& lock) {
  if (line.size() < 7 || line.substr(0, 7) != "PUTVAL ") {
    logf("Plugin %s returned invalid output: %s", name_, line);
    return true;
  }
  std::string queued;
  queued.reserve(line.size() + 1);
  queued.append(line);
  queued += '\n';
  lock.wait(changed_,
            [&]() REQUIRES(mu_) { return !accepts(feed) || queue_.size() < kPluginQueueLines; });
  if (!accepts(feed)) return false;
  queue_.push_back(std::move(queued));
  return true;
}

void PluginOutput::drainTo(std::string& out) {
  MutexLock lock(mu_);
  if (queue_.empty()) return;
  for (const std::string& line : queue_) out += line;
  queue_.clear();
  changed_.notify_all();
}

void PluginOutput::close() {
  MutexLock lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

}  // namespace wdl::monitoring
