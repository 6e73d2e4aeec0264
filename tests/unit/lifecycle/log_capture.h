// Points the standard logger at a buffer for the life of the object.
#pragma once

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"

namespace wdl::testing {

class LogCapture {
 public:
  LogCapture() : previous_(stdLog().output()), sink_(std::make_shared<Sink>()) {
    stdLog().setOutput(sink_);
  }
  ~LogCapture() { stdLog().setOutput(previous_); }

  // The logged lines without their time prefix and line feed.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(sink_->text());
    for (std::string line; std::getline(in, line);) {
      out.push_back(line.size() >= kPrefix ? line.substr(kPrefix) : line);
    }
    return out;
  }

 private:
  static constexpr size_t kPrefix = sizeof("2006/01/02 15:04:05 ") - 1;

  class Sink : public Writer {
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

  std::shared_ptr<Writer> previous_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace wdl::testing
