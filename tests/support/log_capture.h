// Points the standard logger at a buffer for the life of the object, for tests that check what
// the agent logs.
#pragma once

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "support/memory_writer.h"

namespace wdl::testing {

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
  // The logged lines without their time prefix and line feed.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
      out.push_back(line.size() >= kPrefix ? line.substr(kPrefix) : line);
    }
    return out;
  }

 private:
  static constexpr size_t kPrefix = sizeof("2006/01/02 15:04:05 ") - 1;


  std::shared_ptr<Writer> previous_;
  std::shared_ptr<MemoryWriter> sink_;
};

}  // namespace wdl::testing
