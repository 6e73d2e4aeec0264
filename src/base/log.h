// The process-wide standard logger. Each call writes one whole line (a line feed is added only when
// the text lacks one), prefixed with the local time as "YYYY/MM/DD HH:MM:SS ". Thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/printf_format.h"

namespace wdl {

class Logger {
 public:
  Logger();  // writes to standard error, system clock

  void setOutput(std::shared_ptr<Writer> out) EXCLUDES(mu_);
  std::shared_ptr<Writer> output() const EXCLUDES(mu_);
  void setClock(Clock* clock) EXCLUDES(mu_);  // nullptr = system clock; for tests

  // Writes one line; the text is used as is (no formatting).
  void print(std::string_view text) EXCLUDES(mu_);

  template <class... Args>
  void printf(printf_format::FormatString<std::type_identity_t<Args>...> format,
              const Args&... args) {
    print(printf_format::sprintf(format, args...));
  }

  // Held while a line is written, also into an audit entry (the log's). Public only so that other
  // locks can state their order against it (ACQUIRED_BEFORE(Logger::mu_)); only Logger takes it.
  mutable Mutex mu_;

 private:
  std::shared_ptr<Writer> out_ GUARDED_BY(mu_);
  Clock* clock_ GUARDED_BY(mu_);
  std::atomic<std::thread::id> printing_{};  // the thread writing a line, if any
};

// The one standard logger of the process.
Logger& stdLog();

// Shorthands for the standard logger.
template <class... Args>
void logf(printf_format::FormatString<std::type_identity_t<Args>...> format, const Args&... args) {
  stdLog().printf(format, args...);
}
inline void logLine(std::string_view text) { stdLog().print(text); }

// "YYYY/MM/DD HH:MM:SS " of the given time in the local zone.
std::string logPrefix(Clock::WallTime t);

}  // namespace wdl
