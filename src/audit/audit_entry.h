// A stream of text into one platform audit entry. Any thread may write text or change the summary
// at any moment: writing never fails and never waits for the network, only for room in the entry's
// queue. Text is delivered in the order written; the platform receives it without carriage
// returns, while the copy destination (tee) sees exactly the bytes written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/printf_format.h"

namespace wdl::audit {

class AuditEntry : public Writer {
 public:
  // Records the close time. The entry keeps accepting and sending text until the daemon retires
  // it; a closed entry is eligible for retirement. Calling it again moves the close time forward.
  virtual void Close() = 0;
  // The platform id; 0 until the platform entry has been created.
  virtual uint64_t Id() const = 0;
  virtual bool IsLog() const = 0;

  template <class... Args>
  void Printf(printf_format::FormatString<std::type_identity_t<Args>...> format,
              const Args&... args) {
    WriteString(printf_format::sprintf(format, args...));
  }

  // Marks the entry that receives the agent's own log: its upload failures are printed to
  // standard output instead of being logged, so the log never feeds on itself.
  virtual void SetLog(bool b) = 0;
  // Replaces the copy destination (the earlier one is not closed); nullptr removes it.
  virtual void Tee(std::shared_ptr<WriteCloser> w) = 0;
  // Queues a new summary; the latest one queued before a request is the one sent.
  virtual void UpdateSummary(const std::string& summary) = 0;
  virtual void WriteString(std::string_view str) = 0;

  // WriteString, as a Writer (so the entry can be the standard logger's output); never fails.
  Error write(std::string_view data) override {
    WriteString(data);
    return Error();
  }
};

}  // namespace wdl::audit
