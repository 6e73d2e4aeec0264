// HTTP dates as servers send them in Date and similar headers.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace wdl::net {

// Parses the three forms HTTP allows: "Mon, 02 Jan 2006 15:04:05 GMT" (the preferred one),
// "Monday, 02-Jan-06 15:04:05 GMT" and "Mon Jan  2 15:04:05 2006". Nothing when the text is none
// of them, names an impossible date or time, or a year before 1700 or after 2200.
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text);

}  // namespace wdl::net
