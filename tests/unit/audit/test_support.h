// Small fixtures shared by the audit tests: a recording writer and a capture of what a daemon
// prints.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "audit/daemon.h"
#include "base/io.h"
#include "base/log.h"
#include "support/memory_writer.h"

namespace wdl::audit::testing {

// Keeps what is written; can be made to fail; refuses writes once closed.
class RecordingWriter : public WriteCloser {
 public:
  Error write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (fail_ || closed_) return Error::New("writer refuses");
    text_.append(data);
    return Error();
  }
  Error close() override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    return Error();
  }
  void setFail(bool fail) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_ = fail;
  }
  std::string text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  bool closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;  // guards everything below
  std::string text_;
  bool fail_ = false;
  bool closed_ = false;
};

// Collects what a daemon prints directly.
class PrintCapture {
 public:
  Printf fn() {
    return [out = out_](std::string_view text) {
      (void)out->write(text);  // writing to memory cannot fail
    };
  }
  std::string text() const { return out_->text(); }

 private:
  std::shared_ptr<wdl::testing::MemoryWriter> out_ = std::make_shared<wdl::testing::MemoryWriter>();
};

}  // namespace wdl::audit::testing
