/*
 * Turns a time point into local text by walking a layout from left to right. The time is split
 * once into whole seconds and a nanosecond rest, and localTime breaks the seconds down. Each step
 * then consumes a known element from the front of the layout, or else copies a single character,
 * so the loop ends when the layout is empty.
 */
#include "base/local_time.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "base/libc.h"

namespace wdl {

namespace {

void appendNumber(std::string& out, long value, int width) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%0*ld", width, value);
  out.append(buf, n);
}

void appendOffset(std::string& out, long offset, bool colon) {
  out.push_back(offset < 0 ? '-' : '+');
  // The sign is already written, so the divisions work on a magnitude: -12600 gives -0330, or
  // -03:30 with the colon.
  if (offset < 0) offset = -offset;
  appendNumber(out, offset / 3600, 2);
  if (colon) out.push_back(':');
  appendNumber(out, offset / 60 % 60, 2);
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string formatLocalTime(std::chrono::system_clock::time_point t, std::string_view layout) {
  using namespace std::chrono;
  // Flooring keeps nanos between 0 and 999999999 before the epoch too: half a second before it is
  // second -1 plus 500000000.
  auto secs = floor<seconds>(t);
  int64_t nanos = duration_cast<nanoseconds>(t - secs).count();
  const LocalTime local = localTime(static_cast<std::time_t>(secs.time_since_epoch().count()));
  const std::tm& tm = local.tm;

  std::string out;
  out.reserve(layout.size() + 16);
  while (!layout.empty()) {
    if (startsWith(layout, "2006")) {
      appendNumber(out, tm.tm_year + 1900L, 4);
      layout.remove_prefix(4);
    } else if (startsWith(layout, ".999999999")) {
      if (nanos != 0) {
        char buf[16];
        std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
        std::string_view frac(buf);
        // 120000000 gives ".120000000", cut to ".12". The nonzero test above guarantees a digit to
        // stop at.
        frac = frac.substr(0, frac.find_last_not_of('0') + 1);
        out.append(frac);
      }
      layout.remove_prefix(10);
    } else if (startsWith(layout, "Z07:00")) {
      if (local.utcOffsetSeconds == 0) {
        out.push_back('Z');
      } else {
        appendOffset(out, local.utcOffsetSeconds, true);
      }
      layout.remove_prefix(6);
    } else if (startsWith(layout, "-0700")) {
      appendOffset(out, local.utcOffsetSeconds, false);
      layout.remove_prefix(5);
    } else if (startsWith(layout, "MST")) {
      if (!local.zoneName.empty()) {
        out += local.zoneName;
      } else {
        appendOffset(out, local.utcOffsetSeconds, false);
      }
      layout.remove_prefix(3);
    } else if (startsWith(layout, "01")) {
      appendNumber(out, tm.tm_mon + 1, 2);
      layout.remove_prefix(2);
    } else if (startsWith(layout, "02")) {
      appendNumber(out, tm.tm_mday, 2);
      layout.remove_prefix(2);
    } else if (startsWith(layout, "15")) {
      appendNumber(out, tm.tm_hour, 2);
      layout.remove_prefix(2);
    } else if (startsWith(layout, "04")) {
      appendNumber(out, tm.tm_min, 2);
      layout.remove_prefix(2);
    } else if (startsWith(layout, "05")) {
      appendNumber(out, tm.tm_sec, 2);
      layout.remove_prefix(2);
    } else {
      out.push_back(layout.front());
      layout.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace wdl
