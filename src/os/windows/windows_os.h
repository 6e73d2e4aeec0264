// The Windows platform layer: declarations shared by the files of this folder. Paths and
// environment are UTF-8 inside the agent and UTF-16 at the system boundary.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "os/os.h"

namespace wdl::os::windows {

class WindowsOs : public Os {
 public:
  Result<TimePoint> bootTime() override;
  Result<std::string> currentUser() override;
  Result<std::string> hostname() override;
  Result<std::string> executablePath() override;
  int pid() override;
  void exit(int status) override;
  std::optional<std::string> getenv(const std::string& name) override;
  Error setenv(const std::string& name, const std::string& value) override;
  Result<FileTimes> timestamps(const std::string& path) override;
  Error osUpdateCreateTime(const std::string& path) override;
  Result<std::optional<std::string>> readFileIfExists(const std::string& path) override;
  Result<std::unique_ptr<WritableFile>> createFile(const std::string& path, int mode) override;
  Result<std::unique_ptr<AtomicFile>> createAtomicFile(const std::string& path, int mode) override;
  Error removeAtomicFileLeftovers(const std::string& path) override;
  Error removeFile(const std::string& path) override;
  Error mkdirAll(const std::string& path, int mode) override;
  Result<std::string> makeTempDir(const std::string& parent, const std::string& prefix) override;
  std::string tempDir() override;
};

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's message for a Win32 error code, starting in lower case, without the final period
// and line break ("the system cannot find the file specified").
std::string systemMessage(DWORD err);
// "<op> <path>: <system message>".
Error pathError(std::string_view op, const std::string& path, DWORD err);

// 100-nanosecond intervals since 1601 (FILETIME) and the system clock, both ways.
TimePoint fromFileTime(const FILETIME& ft);
FILETIME toFileTime(TimePoint t);

// Closes a handle when it goes out of scope.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~ScopedHandle() { reset(); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ScopedHandle(ScopedHandle&& other) noexcept : h_(other.release()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  // Gives the handle up without closing it.
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }
  // Closes the handle; returns false when CloseHandle failed.
  bool reset(HANDLE h = INVALID_HANDLE_VALUE) {
    bool ok = true;
    if (valid()) ok = ::CloseHandle(h_) != 0;
    h_ = h;
    return ok;
  }

 private:
  HANDLE h_;
};

// The console control handler that notifySignals installs (os/signals.h): sends the event's signal
// to the live notifier's queue when it asked for it, and for the ending events (close, log-off,
// shutdown) returns only once that notifier has been dropped. FALSE leaves the event to the
// system's default.
BOOL WINAPI consoleControlHandler(DWORD event);

// Writes all bytes to the handle; returns 0 or the Win32 error.
DWORD writeAllHandle(HANDLE h, std::string_view data);

}  // namespace wdl::os::windows
