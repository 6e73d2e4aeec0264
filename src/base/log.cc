#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>

#include "base/local_time.h"

namespace wdl {

Logger::Logger() : out_(stderrWriter()), clock_(&systemClock()) {}

void Logger::setOutput(std::shared_ptr<Writer> out) {
  MutexLock lock(mu_);
  out_ = std::move(out);
}

std::shared_ptr<Writer> Logger::output() const {
  MutexLock lock(mu_);
  return out_;
}

void Logger::setClock(Clock* clock) {
  MutexLock lock(mu_);
  clock_ = clock ? clock : &systemClock();
}

namespace {
std::string formatLine(Clock::WallTime t, std::string_view text) {
  std::string line = logPrefix(t);
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}
}  // namespace

void Logger::print(std::string_view text) {
  if (printing_.load() == std::this_thread::get_id()) {
    // The output logged while writing a line (an audit entry reporting a failed send): taking
    // the lock again would deadlock, so this line goes to standard error.
    (void)stderrWriter()->write(formatLine(systemClock().wallNow(), text));  // the last resort
    return;
  }
  MutexLock lock(mu_);
  std::string line = formatLine(clock_->wallNow(), text);
  // The whole line goes out in one write, so lines of concurrent callers never interleave even
  // when the output is shared with other writers. A failed log write has nowhere to be reported.
  printing_.store(std::this_thread::get_id());
  if (out_) (void)out_->write(line);  // nowhere to report it
  printing_.store(std::thread::id());
}

Logger& stdLog() {
  // Never destroyed: a detached thread still ending at exit (a plugin being stopped) may log.
  static Logger* logger = new Logger;
  return *logger;
}

std::string logPrefix(Clock::WallTime t) {
  // Lines come in bursts: the local time is worked out once per second, thread and zone.
  struct Last {
    std::chrono::sys_seconds second{};
    std::optional<std::string> zone;  // TZ as it was; none: unset
    std::string prefix;
  };
  thread_local Last last;
  auto second = std::chrono::floor<std::chrono::seconds>(t);
  const char* zone = std::getenv("TZ");
  bool sameZone = zone ? last.zone && *last.zone == zone : !last.zone;
  if (last.prefix.empty() || second != last.second || !sameZone) {
    last.prefix = formatLocalTime(t, "2006/01/02 15:04:05 ");
    last.second = second;
    last.zone = zone ? std::optional<std::string>(zone) : std::nullopt;
  }
  return last.prefix;
}

}  // namespace wdl
