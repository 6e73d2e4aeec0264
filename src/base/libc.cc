/*
 * Builds the local date, time and zone text from the breakdown that localTime returns, choosing
 * between its zone name and a numeric offset.
 */
#include "base/libc.h"

#include <cstdio>

namespace wdl {

std::string localSecondsWithZone(std::time_t t) {
  const LocalTime local = localTime(t);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local.tm);
  std::string out(buf, n);
  if (!local.zoneName.empty()) return out + " " + local.zoneName;
  long off = local.utcOffsetSeconds < 0 ? -local.utcOffsetSeconds : local.utcOffsetSeconds;
  // -12600 seconds gives " -0330".
  std::snprintf(buf, sizeof buf, " %c%02ld%02ld", local.utcOffsetSeconds < 0 ? '-' : '+',
                off / 3600, off / 60 % 60);
  return out + buf;
}

}  // namespace wdl
