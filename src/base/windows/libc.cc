#include "base/libc.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

namespace wdl {

LocalTime localTime(std::time_t t) {
  LocalTime out;
  localtime_s(&out.tm, &t);
  // The offset is the local breakdown read back as if it were UTC, less the moment itself.
  std::tm copy = out.tm;
  out.utcOffsetSeconds = static_cast<long>(_mkgmtime(&copy) - t);
  // Windows names zones in full ("W. Europe Standard Time"), not by abbreviation; the offset
  // stands in for the name.
  return out;
}

std::tm utcTime(std::time_t t) {
  std::tm tm{};
  gmtime_s(&tm, &t);
  return tm;
}

int binaryFd(int fd) {
  ::_setmode(fd, _O_BINARY);
  return fd;
}

int openAppendFd(const std::string& path, int mode) {
  int n = ::MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(), n);
  int pmode = (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
  int fd =
      ::_wopen(wide.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_NOINHERIT | _O_BINARY, pmode);
  return fd >= 0 ? fd : -errno;
}

std::optional<bool> unicodePrintable(char32_t r) {
  // The system's character types cover the Basic Multilingual Plane one UTF-16 unit at a time.
  if (r > 0xFFFF) return std::nullopt;
  wchar_t c = static_cast<wchar_t>(r);
  WORD type = 0;
  if (!::GetStringTypeW(CT_CTYPE1, &c, 1, &type)) return std::nullopt;
  return (type & C1_DEFINED) != 0 && (type & C1_CNTRL) == 0;
}

}  // namespace wdl
