// The few C library facilities whose calls differ between POSIX and the Windows CRT: the local
// time breakdown, opening a file for appending and the standard streams' mode.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace wdl {

struct LocalTime {
  std::tm tm{};
  long utcOffsetSeconds = 0;  // east of UTC is positive
  std::string zoneName;       // the abbreviation ("CEST"); empty when the zone has none
};

LocalTime localTime(std::time_t t);
// The UTC breakdown.
std::tm utcTime(std::time_t t);

// "2006-01-02 15:04:05 MST" in the local zone; the offset ("+0100") names a zone without an
// abbreviation.
std::string localSecondsWithZone(std::time_t t);

// Opens `path` for appending, created with `mode` (less the umask) when missing, not inherited by
// child processes. Returns the descriptor, or -errno.
int openAppendFd(const std::string& path, int mode);

// A descriptor that writes its bytes as they are: the Windows CRT opens the standard streams in
// text mode, which turns every "\n" into "\r\n" (and the console's "\r\n" into "\r\r\n").
// The descriptor itself on POSIX.
int binaryFd(int fd);

// Whether the C library's Unicode tables, independent of the process locale, class the rune as
// printable; nullopt when no tables are at hand.
std::optional<bool> unicodePrintable(char32_t r);

}  // namespace wdl
