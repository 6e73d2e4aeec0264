#include "monitoring/plugin_output.h"

#include "base/log.h"

namespace wdl::monitoring {

PluginOutput::PluginOutput(std::string name, bool debug) : name_(std::move(name)), debug_(debug) {}

void PluginOutput::Write(std::string_view chunk) {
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
      // Unfinished: keep it for the next chunk unless it is already too long to ever fit.
      if (skipping_) return;
      if (text.size() > kMaxPluginLine) {
        logf("Plugin %s returned a line longer than %d bytes, dropped", name_, kMaxPluginLine);
        skipping_ = true;
        return;
      }
      if (text.back() == '\r') text.remove_suffix(1);
      pending_.emplace(text);
      return;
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
    takeLine(line);
  }
}

void PluginOutput::takeLine(std::string_view line) {
  if (line.size() >= 7 && line.substr(0, 7) == "PUTVAL ") {
    std::string queued;
    queued.reserve(line.size() + 1);
    queued.append(line);
    queued += '\n';
    (void)queue_.send(std::move(queued));  // false once closed: the plugin is being stopped
    return;
  }
  logf("Plugin %s returned invalid output: %s", name_, line);
}

void PluginOutput::drainTo(std::string& out) {
  while (std::optional<std::string> line = queue_.tryReceive()) out += *line;
}

}  // namespace wdl::monitoring
