#include "os/windows/windows_os.h"

#include <lmcons.h>
#include <sddl.h>

#include <atomic>
#include <cwctype>
#include <vector>

#include "base/printf_format.h"

namespace wdl::os {
namespace windows {

// The first call, without an output buffer, returns the length needed; the second fills a string
// of that size. Empty input returns early because the API rejects a length of 0.
std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr,
                                0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::string systemMessage(DWORD err) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, err, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text(buf != nullptr ? buf : L"", n);
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.' ||
                           text.back() == L' ')) {
    text.pop_back();
  }
  if (text.empty()) return printf_format::sprintf("Win32 error %d", static_cast<unsigned>(err));
  text[0] = static_cast<wchar_t>(std::towlower(text[0]));
  return narrow(text);
}

Error pathError(std::string_view op, const std::string& path, DWORD err) {
  return Error::New(printf_format::sprintf("%s %s: %s", op, path, systemMessage(err)));
}

namespace {
// FILETIME counts 100 ns intervals from 1601-01-01; the system clock counts from 1970-01-01.
constexpr int64_t kEpochDifference100ns = 116444736000000000LL;
}  // namespace

// The low word is unsigned, so OR leaves the high one intact. Example: 116444736010000000 ticks
// minus the epoch difference is 10000000, one second into 1970.
TimePoint fromFileTime(const FILETIME& ft) {
  int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  auto since = std::chrono::duration<int64_t, std::ratio<1, 10000000>>(ticks - kEpochDifference100ns);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(since));
}

FILETIME toFileTime(TimePoint t) {
  auto ticks = std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(
                   t.time_since_epoch())
                   .count() +
               kEpochDifference100ns;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffff);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return ft;
}

// WriteFile takes a 32-bit count, so data goes out in pieces of at most 1 GiB: 2.5 GiB needs at
// least three. Each round drops just the bytes reported as written, so a short write resumes where
// it stopped. After an error, earlier pieces remain in the file.
DWORD writeAllHandle(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) return ::GetLastError();
    data.remove_prefix(written);
  }
  return 0;
}

namespace {

// A file created with a mode that gives nothing to group and others gets a protected access list
// (full control for SYSTEM, Administrators and the owner only), so secrets below ProgramData do
// not inherit the read access every user has there. Other modes keep the inherited list.
class CreationSecurity {
 public:
  // Only the group and other bits decide: 0600 & 077 is 0 and builds the descriptor, 0644 & 077 is
  // 044 and leaves it null. OICI passes the entries on to whatever is created inside a directory
  // with this list.
  explicit CreationSecurity(int mode) {
    if ((mode & 077) != 0) return;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)", SDDL_REVISION_1, &descriptor_,
            nullptr)) {
      attributes_.nLength = sizeof attributes_;
      attributes_.lpSecurityDescriptor = descriptor_;
      attributes_.bInheritHandle = FALSE;
    }
  }
  ~CreationSecurity() {
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
  }
  // Null selects the inherited list. Otherwise the result points into this object, which must live
  // until the create call returns.
  SECURITY_ATTRIBUTES* get() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

HANDLE openForWriting(const std::string& path, DWORD disposition, int mode) {
  CreationSecurity security(mode);
  return ::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security.get(),
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

class WindowsWritableFile : public WritableFile {
 public:
  WindowsWritableFile(std::string path, HANDLE h) : path_(std::move(path)), h_(h) {}
  ~WindowsWritableFile() override { (void)close(); }  // a caller that cares closes it first

  Error write(std::string_view data) override {
    if (!h_.valid()) return pathError("write", path_, ERROR_INVALID_HANDLE);
    DWORD err = writeAllHandle(h_.get(), data);
    return err ? pathError("write", path_, err) : Error();
  }
  Error sync() override {
    if (!h_.valid()) return pathError("sync", path_, ERROR_INVALID_HANDLE);
    return ::FlushFileBuffers(h_.get()) ? Error() : pathError("sync", path_, ::GetLastError());
  }
  Error close() override {
    if (!h_.valid()) return Error();
    return h_.reset() ? Error() : pathError("close", path_, ::GetLastError());
  }

 private:
  const std::string path_;
  ScopedHandle h_;
};

// A unique name beside `path` for a file written before it replaces `path`.
std::string tempNameBeside(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  return printf_format::sprintf("%s.tmp-%d-%d-%d", path, static_cast<int>(::GetCurrentProcessId()),
                                counter.fetch_add(1),
                                static_cast<long long>(now.QuadPart % 1000000000));
}

class WindowsAtomicFile : public AtomicFile {
 public:
  WindowsAtomicFile(std::string path, std::string tempPath, HANDLE h)
      : path_(std::move(path)), tempPath_(std::move(tempPath)), h_(h) {}
  ~WindowsAtomicFile() override {
    h_.reset();
    if (!committed_) ::DeleteFileW(widen(tempPath_).c_str());
  }

  Error write(std::string_view data) override {
    if (!h_.valid()) return pathError("write", tempPath_, ERROR_INVALID_HANDLE);
    DWORD err = writeAllHandle(h_.get(), data);
    return err ? pathError("write", tempPath_, err) : Error();
  }

  Error commit() override {
    if (!h_.valid()) return pathError("commit", path_, ERROR_INVALID_HANDLE);
    if (!::FlushFileBuffers(h_.get())) return pathError("sync", tempPath_, ::GetLastError());
    if (!h_.reset()) return pathError("close", tempPath_, ::GetLastError());
    // WRITE_THROUGH returns only once the rename is on the disk, the counterpart of syncing
    // the directory.
    if (!::MoveFileExW(widen(tempPath_).c_str(), widen(path_).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return Error::New(printf_format::sprintf("rename %s %s: %s", tempPath_, path_,
                                               systemMessage(::GetLastError())));
    }
    committed_ = true;
    return Error();
  }

 private:
  const std::string path_;
  const std::string tempPath_;
  ScopedHandle h_;
  bool committed_ = false;
};

// INVALID_FILE_ATTRIBUTES has all bits set and would pass the directory test, so it is ruled out
// first.
bool isDirectory(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

// Current time minus uptime: at 12:00:00 with 3600000 ms up, the result is 11:00:00. Setting the
// system clock therefore moves the result.
Result<TimePoint> WindowsOs::bootTime() {
  // Milliseconds since the start, 64 bits wide (GetTickCount wraps after 49.7 days).
  ULONGLONG up = ::GetTickCount64();
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  return fromFileTime(now) - std::chrono::milliseconds(up);
}

Result<std::string> WindowsOs::currentUser() {
  wchar_t buf[UNLEN + 1];
  DWORD n = UNLEN + 1;
  if (!::GetUserNameW(buf, &n)) return Error::New("user: " + systemMessage(::GetLastError()));
  return narrow(std::wstring_view(buf, n > 0 ? n - 1 : 0));
}

Result<std::string> WindowsOs::hostname() {
  wchar_t buf[256];
  // On success this call reports the length without the terminator, whereas GetUserNameW above
  // includes it, hence n here and n - 1 there.
  DWORD n = 256;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) {
    return Error::New("hostname: " + systemMessage(::GetLastError()));
  }
  return narrow(std::wstring_view(buf, n));
}

// A path that is cut off returns the full buffer size, so only a smaller n proves it complete. The
// buffer grows from 260 to 520 to 1040 characters and so on.
Result<std::string> WindowsOs::executablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Error::New("executable path: " + systemMessage(::GetLastError()));
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);  // truncated: try a larger buffer
  }
}

int WindowsOs::pid() { return static_cast<int>(::GetCurrentProcessId()); }

// Ends the process at once: no atexit handlers or static destructors run.
void WindowsOs::exit(int status) { ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status)); }

std::optional<std::string> WindowsOs::getenv(const std::string& name) {
  std::wstring wname = widen(name);
  std::vector<wchar_t> buf(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    // A return of 0 covers both an absent and an empty variable; the error code, cleared before
    // the call, tells them apart. A value of 300 characters first returns 301, the size needed
    // with the terminator, and after the resize 300, its length without it.
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

Error WindowsOs::setenv(const std::string& name, const std::string& value) {
  // The process environment block, read by GetEnvironmentVariableW and passed on to children.
  // An empty value is kept as a value: SetEnvironmentVariableW with L"" sets it empty.
  if (!::SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str())) {
    return Error::New(
        printf_format::sprintf("setenv %s: %s", name, systemMessage(::GetLastError())));
  }
  return Error();
}

// A missing file or parent directory gives an empty optional, not an error. An existing file of
// zero bytes gives an optional that holds an empty string.
Result<std::optional<std::string>> WindowsOs::readFileIfExists(const std::string& path) {
  ScopedHandle h(::CreateFileW(widen(path).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
      return std::optional<std::string>();
    }
    return pathError("open", path, err);
  }
  std::string content;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      return pathError("read", path, ::GetLastError());
    }
    if (n == 0) break;
    content.append(buf, n);
  }
  return std::optional<std::string>(std::move(content));
}

Result<std::unique_ptr<WritableFile>> WindowsOs::createFile(const std::string& path, int mode) {
  HANDLE h = openForWriting(path, CREATE_ALWAYS, mode);
  if (h == INVALID_HANDLE_VALUE) return pathError("open", path, ::GetLastError());
  return std::unique_ptr<WritableFile>(std::make_unique<WindowsWritableFile>(path, h));
}

Result<std::unique_ptr<AtomicFile>> WindowsOs::createAtomicFile(const std::string& path,
                                                                int mode) {
  // CREATE_NEW refuses a name that exists, so another writer's temporary file is not overwritten.
  // Only that collision is retried, with a fresh name, for at most 100 attempts.
  for (int attempt = 0;; ++attempt) {
    std::string tempPath = tempNameBeside(path);
    HANDLE h = openForWriting(tempPath, CREATE_NEW, mode);
    if (h != INVALID_HANDLE_VALUE) {
      return std::unique_ptr<AtomicFile>(std::make_unique<WindowsAtomicFile>(path, tempPath, h));
    }
    DWORD err = ::GetLastError();
    if (err != ERROR_FILE_EXISTS || attempt == 99) return pathError("open", tempPath, err);
  }
}

// The pattern also fits temporary files still being written, and those are opened with delete
// sharing, so call this while no atomic write to path is under way. Deletion continues after a
// failure, and the first error is returned.
Error WindowsOs::removeAtomicFileLeftovers(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string prefix = path.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp-";
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW(widen(dir + prefix + "*").c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Error();
    return pathError("open", dir.empty() ? "." : dir, err);
  }
  std::vector<std::string> stale;
  do {
    // The pattern also matches short 8.3 names; only the long name counts.
    std::string name = narrow(found.cFileName);
    if (name.rfind(prefix, 0) == 0) stale.push_back(name);
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  Error first;
  for (const std::string& name : stale) {
    std::string leftover = dir + name;
    if (!::DeleteFileW(widen(leftover).c_str())) {
      DWORD err = ::GetLastError();
      if (err != ERROR_FILE_NOT_FOUND && !first) first = pathError("remove", leftover, err);
    }
  }
  return first;
}

Error WindowsOs::removeFile(const std::string& path) {
  std::wstring wpath = widen(path);
  if (::DeleteFileW(wpath.c_str())) return Error();
  DWORD err = ::GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Error();
  // DeleteFileW answers access denied for a directory, so the code alone does not prove missing
  // rights. RemoveDirectoryW takes only an empty directory, and its error replaces the first one.
  if (err == ERROR_ACCESS_DENIED && isDirectory(wpath)) {
    if (::RemoveDirectoryW(wpath.c_str())) return Error();
    err = ::GetLastError();
  }
  return pathError("remove", path, err);
}

// Recurses towards the root until it meets an existing directory, then creates the missing ones on
// the way back. The mode affects just the directories created here.
Error WindowsOs::mkdirAll(const std::string& path, int mode) {
  std::wstring wpath = widen(path);
  DWORD attributes = ::GetFileAttributesW(wpath.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? Error()
                                                   : pathError("mkdir", path, ERROR_DIRECTORY);
  }
  size_t end = path.size();
  while (end > 0 && isSeparator(path[end - 1])) --end;
  if (end == 0 || (end == 2 && path[1] == ':')) return Error();  // a root or a drive
  size_t slash = end;
  while (slash > 0 && !isSeparator(path[slash - 1])) --slash;
  if (slash > 1) {
    if (Error err = mkdirAll(path.substr(0, slash - 1), mode)) return err;
  }
  CreationSecurity security(mode);
  if (!::CreateDirectoryW(wpath.c_str(), security.get())) {
    DWORD err = ::GetLastError();
    // Another creator may have won the race; a directory is what we wanted.
    if (err == ERROR_ALREADY_EXISTS && isDirectory(wpath)) return Error();
    return pathError("mkdir", path, err);
  }
  return Error();
}

Result<std::string> WindowsOs::makeTempDir(const std::string& parent, const std::string& prefix) {
  std::string dir = parent.empty() ? tempDir() : parent;
  for (int attempt = 0;; ++attempt) {
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    std::string candidate =
        printf_format::sprintf("%s\\%s%d%d", dir, prefix, static_cast<int>(::GetCurrentProcessId()),
                               static_cast<long long>(now.QuadPart % 1000000000));
    if (::CreateDirectoryW(widen(candidate).c_str(), nullptr)) return candidate;
    DWORD err = ::GetLastError();
    if (err != ERROR_ALREADY_EXISTS || attempt == 99) return pathError("mkdir", candidate, err);
  }
}

std::string WindowsOs::tempDir() {
  // TMP, TEMP, USERPROFILE or the Windows directory, as the system looks for them.
  wchar_t buf[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  // The system's path ends in a backslash, which makeTempDir() adds itself. Trimming stops at
  // three characters because C: alone would mean the drive's current directory, not its root.
  std::string dir = n > 0 ? narrow(std::wstring_view(buf, n)) : "C:\\Windows\\Temp\\";
  while (dir.size() > 3 && isSeparator(dir.back())) dir.pop_back();
  return dir;
}

}  // namespace windows

Os& defaultOs() {
  static windows::WindowsOs* os = new windows::WindowsOs();  // never destroyed: used until exit
  return *os;
}

}  // namespace wdl::os
