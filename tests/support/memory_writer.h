// A writer that keeps everything written to it, for tests. Thread-safe: the text can be read
// while another thread (a child's output copier, a logger) still writes.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace wdl::testing {

class MemoryWriter : public Writer {
 public:
  Error write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(data);
    return Error();
  }
  std::string text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;  // guards text_
  std::string text_;
};

}  // namespace wdl::testing
