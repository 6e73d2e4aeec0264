// File times on Windows: NTFS keeps a creation time that can be read and set on the file itself,
// so a new creation time needs no copy of the file.
#include "base/printf_format.h"
#include "os/windows/windows_os.h"

namespace wdl::os::windows {

Result<FileTimes> WindowsOs::timestamps(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
      return pathError("GetFileAttributesEx", path, err);
    }
    return Error::New(printf_format::sprintf("Could not read Win32FileAttributeData for %s", path));
  }
  return FileTimes{fromFileTime(data.ftCreationTime), fromFileTime(data.ftLastAccessTime),
                   fromFileTime(data.ftLastWriteTime)};
}

Error WindowsOs::osUpdateCreateTime(const std::string& path) {
  ScopedHandle h(::CreateFileW(widen(path).c_str(), FILE_WRITE_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return pathError("open", path, ::GetLastError());
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  // Null access and write times leave those two as they are.
  if (!::SetFileTime(h.get(), &now, nullptr, nullptr)) {
    return pathError("SetFileTime", path, ::GetLastError());
  }
  if (!::FlushFileBuffers(h.get())) {
    DWORD err = ::GetLastError();
    // A handle opened for attributes only may not be flushable; the time is set either way.
    if (err != ERROR_ACCESS_DENIED) return pathError("sync", path, err);
  }
  return Error();
}

}  // namespace wdl::os::windows
