#include "os/local_pipe.h"

#include <algorithm>
#include <functional>

#include "os/windows/windows_os.h"

namespace wdl::os {

namespace {

using Clock = std::chrono::steady_clock;
using windows::ScopedHandle;

constexpr std::chrono::milliseconds kAbortCheck{100};
constexpr DWORD kMaxTransfer = 1 << 20;

// Why the waits of a connection must end now: its deadline has passed or it was aborted.
class Bounds {
 public:
  explicit Bounds(PipeLimits limits) : limits_(std::move(limits)) {}

  Error stopReason(const std::optional<Clock::time_point>& until, const std::string& what) const {
    if (limits_.abort && limits_.abort->load()) return Error::New("request aborted");
    if (until && Clock::now() >= *until) return Error::TimedOut(what);
    return Error();
  }

  // How long one wait may last: until `until`, and no longer than the abort check's period.
  DWORD slice(const std::optional<Clock::time_point>& until) const {
    auto wait = std::chrono::milliseconds::max();
    if (until) {
      wait = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
      wait = std::max(wait, std::chrono::milliseconds(1));
    }
    if (limits_.abort) wait = std::min(wait, kAbortCheck);
    if (wait == std::chrono::milliseconds::max()) return INFINITE;
    return static_cast<DWORD>(std::min<int64_t>(wait.count(), INFINITE - 1));
  }

  const PipeLimits& limits() const { return limits_; }

 private:
  PipeLimits limits_;
};

std::string reason(DWORD err) {
  return err == ERROR_ACCESS_DENIED ? "permission denied" : windows::systemMessage(err);
}

class WindowsPipe : public PipeConnection {
 public:
  WindowsPipe(ScopedHandle pipe, ScopedHandle event, std::string path, Bounds bounds)
      : pipe_(std::move(pipe)),
        event_(std::move(event)),
        path_(std::move(path)),
        bounds_(std::move(bounds)) {}

  Result<size_t> read(char* buf, size_t n) override {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(n, kMaxTransfer));
    Result<DWORD> got = transfer(
        "read", [&](OVERLAPPED* ov) { return ::ReadFile(pipe_.get(), buf, want, nullptr, ov); });
    if (!got.ok()) return got.error();
    return size_t{*got};
  }

  Error writeAll(std::string_view data) override {
    while (!data.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), kMaxTransfer));
      Result<DWORD> put = transfer("write", [&](OVERLAPPED* ov) {
        return ::WriteFile(pipe_.get(), data.data(), chunk, nullptr, ov);
      });
      if (!put.ok()) return put.error();
      if (*put == 0) return Error::New("write " + path_ + ": the pipe is being closed");
      data.remove_prefix(*put);
    }
    return Error();
  }

 private:
  // Runs one overlapped operation to its end, waiting on its own event so that no wake-up can be
  // lost; past the deadline or on abort it is cancelled, and waited for, since it writes into
  // this frame's OVERLAPPED. A server that closed its end reads as the end of the stream.
  Result<DWORD> transfer(const char* op, const std::function<BOOL(OVERLAPPED*)>& start) {
    OVERLAPPED ov{};
    ov.hEvent = event_.get();
    ::ResetEvent(event_.get());
    if (!start(&ov)) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_IO_PENDING) return failed(op, err);
      const auto& deadline = bounds_.limits().deadline;
      while (::WaitForSingleObject(event_.get(), bounds_.slice(deadline)) != WAIT_OBJECT_0) {
        if (Error stop = bounds_.stopReason(deadline, "i/o timeout")) {
          ::CancelIoEx(pipe_.get(), &ov);
          DWORD ignored = 0;
          (void)::GetOverlappedResult(pipe_.get(), &ov, &ignored, TRUE);  // only its end matters
          return stop;
        }
      }
    }
    DWORD done = 0;
    if (!::GetOverlappedResult(pipe_.get(), &ov, &done, FALSE)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_MORE_DATA) return done;  // a message longer than the buffer: read on
      return failed(op, err);
    }
    return done;
  }

  Result<DWORD> failed(const char* op, DWORD err) const {
    if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_NO_DATA) {
      if (std::string_view(op) == "read") return DWORD{0};
    }
    return Error::New(std::string(op) + " " + path_ + ": " + reason(err));
  }

  ScopedHandle pipe_;
  ScopedHandle event_;  // manual reset, for the one operation in progress
  const std::string path_;
  const Bounds bounds_;
};

}  // namespace

Result<std::unique_ptr<PipeConnection>> connectPipe(const std::string& path,
                                                    const PipeLimits& limits) {
  Bounds bounds(limits);
  std::optional<Clock::time_point> connectBy = Clock::now() + limits.connectTimeout;
  if (limits.deadline) connectBy = std::min(*connectBy, *limits.deadline);
  const std::wstring name = windows::widen(path);
  for (;;) {
    // Identification only: the server may learn who connects, never act as this (privileged)
    // process.
    ScopedHandle pipe(::CreateFileW(
        name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe.valid()) {
      ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!event.valid()) return Error::New("open " + path + ": " + reason(::GetLastError()));
      return std::unique_ptr<PipeConnection>(
          new WindowsPipe(std::move(pipe), std::move(event), path, std::move(bounds)));
    }
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return noSuchPipe();
    if (err != ERROR_PIPE_BUSY) return Error::New("open " + path + ": " + reason(err));
    // Every instance is serving another client: wait for one to come free.
    if (Error stop = bounds.stopReason(connectBy, "open " + path + ": all pipe instances busy")) {
      return stop;
    }
    if (!::WaitNamedPipeW(name.c_str(), bounds.slice(connectBy)) &&
        ::GetLastError() != ERROR_SEM_TIMEOUT) {
      ::Sleep(10);  // gone or not yet there: the next open tells
    }
  }
}

}  // namespace wdl::os
