/*
 * Renders one measurement as a single text line: name, interval and time first, then the values in
 * their stored order.
 */
#include "monitoring/putval.h"

#include "base/printf_format.h"

namespace wdl::monitoring {

std::string makePutval(std::string_view host, const Measurement& m,
                       std::chrono::seconds interval) {
  if (m.Values.empty()) return "";
  // Whole seconds, rounded towards the past also before 1970.
  const auto ts = std::chrono::floor<std::chrono::seconds>(m.Ts.time_since_epoch()).count();
  std::string line = printf_format::sprintf("PUTVAL %s/%s interval=%d %d", host, m.Metric,
                                            static_cast<int64_t>(interval.count()), ts);
  // Each value brings its own colon, so 0.25 and 0.5 at second 100 end as "100:0.25:0.5".
  for (double v : m.Values) {
    line += ':';
    line += printf_format::formatG(v);
  }
  line += '\n';
  return line;
}

}  // namespace wdl::monitoring
