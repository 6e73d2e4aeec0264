// Times in the local zone written with a Go-style layout, the one way the agent shows a time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace wdl {

// Writes t in the local zone following `layout`, whose elements are those of the reference time
// Mon Jan 2 15:04:05.999999999 -0700 MST 2006:
//   2006 year   01 month   02 day   15 hour   04 minute   05 second
//   .999999999  the fraction of a second, trailing zeros (and the dot) dropped
//   -0700       the zone offset          Z07:00  the offset as +07:00, "Z" for UTC
//   MST         the zone abbreviation, or the offset as -0700 when the zone has none
// Everything else is copied. Times before the epoch are floored to the second below.
std::string formatLocalTime(std::chrono::system_clock::time_point t, std::string_view layout);

}  // namespace wdl
