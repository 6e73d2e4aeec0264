#include "base/log.h"

#include <ctime>

namespace wdl {

Logger::Logger() : out_(stderrWriter()), clock_(&systemClock()) {}

void Logger::setOutput(std::shared_ptr<Writer> out) {
  std::lock_guard<std::mutex> lock(mu_);
  out_ = std::move(out);
}

std::shared_ptr<Writer> Logger::output() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

void Logger::setClock(Clock* clock) {
  std::lock_guard<std::mutex> lock(mu_);
  clock_ = clock ? clock : &systemClock();
}

void Logger::print(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string line = logPrefix(clock_->now());
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  // The whole line goes out in one write, so lines of concurrent callers never interleave even
  // when the output is shared with other writers. A failed log write has nowhere to be reported.
  if (out_) (void)out_->write(line);
}

Logger& stdLog() {
  static Logger logger;
  return logger;
}

std::string logPrefix(Clock::TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

}  // namespace wdl
