// An audit entry that keeps what it was given: the text, every summary and the closes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit_entry.h"

namespace wdl::testing {

// Records calls under one mutex and hands out copies, so a test can read while another thread
// still writes. Closing only counts: text and summaries that arrive later are kept too. SetLog and
// Tee have no effect.
class RecordingEntry : public audit::AuditEntry {
 public:
  explicit RecordingEntry(std::string summary, uint64_t id = 0) : id_(id) {
    // Keeps summaries_ from ever being empty, which summary() relies on: "a" here and then
    // UpdateSummary("b") give {"a", "b"}, and summary() returns "b".
    summaries_.push_back(std::move(summary));
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++closes_;
  }
  uint64_t Id() const override { return id_; }
  bool IsLog() const override { return false; }
  void SetLog(bool) override {}
  void Tee(std::shared_ptr<WriteCloser>) override {}
  void UpdateSummary(const std::string& summary) override {
    std::lock_guard<std::mutex> lock(mu_);
    summaries_.push_back(summary);
  }
  void WriteString(std::string_view str) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(str);
  }

  std::string text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  std::vector<std::string> summaries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return summaries_;
  }
  // Must not lock mu_ itself: summaries() does, and a std::mutex cannot be locked twice by one
  // thread.
  std::string summary() const { return summaries().back(); }
  int closes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closes_;
  }

 private:
  const uint64_t id_;
  mutable std::mutex mu_;  // guards everything below
  std::string text_;
  std::vector<std::string> summaries_;
  int closes_ = 0;
};

}  // namespace wdl::testing
