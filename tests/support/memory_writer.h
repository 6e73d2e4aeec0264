// A writer that keeps everything written to it, for tests. Thread-safe: the text can be read
// while another thread (a child's output copier, a logger) still writes. Closing it changes
// nothing, so it also stands where a WriteCloser is wanted.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace wdl::testing {

class MemoryWriter : public WriteCloser {
 public:
  Error write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(data);
    ends_.push_back(text_.size());
    return Error();
  }
  Error close() override { return Error(); }

  std::string text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  // Forgets everything written so far.
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    text_.clear();
    ends_.clear();
  }
  // Each write apart, in order.
  std::vector<std::string> writes() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end : ends_) {
      out.push_back(text_.substr(start, end - start));
      start = end;
    }
    return out;
  }

 private:
  mutable std::mutex mu_;  // guards everything below
  std::string text_;
  std::vector<size_t> ends_;  // where each write ends in text_
};

}  // namespace wdl::testing
