/*
 * Answers the time, file and character questions through POSIX calls and the tm_gmtoff and tm_zone
 * extensions of std::tm; apart from one locale handle, no state outlives a call.
 */
#include "base/libc.h"

#include <fcntl.h>
#include <locale.h>
#include <wctype.h>

#include <cerrno>

namespace wdl {

LocalTime localTime(std::time_t t) {
  LocalTime out;
  localtime_r(&t, &out.tm);
  out.utcOffsetSeconds = out.tm.tm_gmtoff;
  if (out.tm.tm_zone != nullptr) out.zoneName = out.tm.tm_zone;
  return out;
}

std::tm utcTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

int binaryFd(int fd) { return fd; }

int openAppendFd(const std::string& path, int mode) {
  int fd;
  // A signal can interrupt open before it finishes, so EINTR means try again.
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd >= 0 ? fd : -errno;
}

std::optional<bool> unicodePrintable(char32_t r) {
  // Created on first use and kept for the life of the process.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", nullptr);
    return l;
  }();
  if (!loc) return std::nullopt;
  return iswprint_l(static_cast<wint_t>(r), loc) != 0;
}

}  // namespace wdl
