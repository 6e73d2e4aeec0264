// A writer that puts a prefix before every line of what passes through it ("STDERR> " before a
// script's error output, "SELFCHECK> " before a new executable's self-check output).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/mutex.h"

namespace wdl {

// `mid` is true while the last byte written was not a line feed, so a line cut between two writes
// (or two scripts of one run, which share the writer) gets one prefix. Thread-safe: the two output
// copies of one script may write at once.
class prefixWriter : public Writer {
 public:
  prefixWriter(std::string prefix, std::shared_ptr<Writer> w)
      : prefix_(std::move(prefix)), w_(std::move(w)) {}
  // Passes the prefixed bytes to the destination in one write and reports success whatever the
  // destination answered: a failing log must not fail the script that writes into it.
  Error write(std::string_view p) override EXCLUDES(mu_);

 private:
  const std::string prefix_;
  const std::shared_ptr<Writer> w_;
  Mutex mu_;  // also serialises the writes
  bool mid_ GUARDED_BY(mu_) = false;
};

}  // namespace wdl
