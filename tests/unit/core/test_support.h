// Fakes shared by the core tests: a captured log, a platform layer with its own environment and a
// catchable exit.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/log.h"
#include "os/os.h"

namespace wdl::core::testing {

// Collects what is written to it.
class CaptureWriter : public WriteCloser {
 public:
  Error write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return Error();
  }
  Error close() override { return Error(); }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;  // guards text_
  std::string text_;
};

// The lines of a log text without their "YYYY/MM/DD HH:MM:SS " prefix and line ends.
inline std::vector<std::string> logLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // "2024/01/02 03:04:05 " is 20 bytes.
    lines.push_back(line.size() >= 20 && line[4] == '/' ? line.substr(20) : line);
    start = end + 1;
  }
  return lines;
}

// Sends the standard log into a capture for the test's lifetime.
class CapturedLog {
 public:
  CapturedLog() : previous_(stdLog().output()) { stdLog().setOutput(capture_); }
  ~CapturedLog() { stdLog().setOutput(previous_); }
  std::vector<std::string> lines() const { return logLines(capture_->text()); }

 private:
  std::shared_ptr<Writer> previous_;
  std::shared_ptr<CaptureWriter> capture_ = std::make_shared<CaptureWriter>();
};

// What the fake exit throws.
struct ExitCalled {
  int status;
};

// The real platform layer with a private environment, a settable boot time and a throwing exit.
class FakeOs : public os::OsWrapper {
 public:
  FakeOs() : os::OsWrapper(os::defaultOs()) {}

  std::map<std::string, std::string> env;
  std::optional<Result<os::TimePoint>> boot;  // unset: the real boot time
  std::string temp = "/tmp";

  void exit(int status) override { throw ExitCalled{status}; }
  std::optional<std::string> getenv(const std::string& name) override {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
  Error setenv(const std::string& name, const std::string& value) override {
    env[name] = value;
    return Error();
  }
  Result<os::TimePoint> bootTime() override { return boot ? *boot : target().bootTime(); }
  std::string tempDir() override { return temp; }
};

}  // namespace wdl::core::testing
