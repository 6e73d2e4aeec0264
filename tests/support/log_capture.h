// Points the standard logger at a buffer for the life of the object, for tests that check what
// the agent logs.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "support/memory_writer.h"

namespace wdl::testing {

// The shape of the time prefix of a log line ("2006/01/02 15:04:05 "), d for a digit.
inline constexpr std::string_view kTimePrefixShape = "dddd/dd/dd dd:dd:dd ";

inline bool hasTimePrefix(std::string_view line) {
  constexpr std::string_view kShape = kTimePrefixShape;
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

// The lines of a log text without their time prefix and line ends.
inline std::vector<std::string> logLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (hasTimePrefix(line)) line.remove_prefix(kTimePrefixShape.size());
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

class LogCapture {
 public:
  LogCapture() : previous_(stdLog().output()), sink_(std::make_shared<MemoryWriter>()) {
    stdLog().setOutput(sink_);
  }
  ~LogCapture() { stdLog().setOutput(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far, time prefixes included.
  std::string text() const { return sink_->text(); }
  bool contains(std::string_view part) const { return text().find(part) != std::string::npos; }
  size_t count(std::string_view part) const {
    std::string all = text();
    size_t n = 0;
    for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
    return n;
  }
  // The logged lines without their time prefix and line end.
  std::vector<std::string> lines() const { return logLines(text()); }

 private:
  std::shared_ptr<Writer> previous_;
  std::shared_ptr<MemoryWriter> sink_;
};

}  // namespace wdl::testing
