// A stand-in Docker engine on a named pipe of its own, as the engine listens on Windows: each
// client connection gets a session that reads one request head and hands it to the test's
// script, which writes canned HTTP, or holds the connection without answering (a wedged engine),
// or both.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace wdl::docker::testing {

class PipeSession {
 public:
  PipeSession(HANDLE pipe, HANDLE stop) : pipe_(pipe), stop_(stop) {
    event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~PipeSession() {
    ::CloseHandle(event_);
    ::CloseHandle(pipe_);  // the client reads what is still buffered, then the end
  }

  // The request head, up to its blank line; empty when the client left first.
  std::string readHead() {
    while (in_.find("\r\n\r\n") == std::string::npos) {
      if (!readSome()) return "";
    }
    std::string head = in_.substr(0, in_.find("\r\n\r\n"));
    in_.erase(0, head.size() + 4);
    return head;
  }

  void write(std::string_view text) {
    OVERLAPPED ov{};
    ov.hEvent = event_;
    ::ResetEvent(event_);
    DWORD done = 0;
    if (!::WriteFile(pipe_, text.data(), DWORD(text.size()), nullptr, &ov) &&
        ::GetLastError() != ERROR_IO_PENDING) {
      return;  // the client has gone
    }
    if (!wait()) return;
    (void)::GetOverlappedResult(pipe_, &ov, &done, FALSE);  // a client gone is no failure here
  }

  // Keeps the connection open and says nothing until the client closes it or the engine stops.
  void hold() {
    while (readSome()) {
    }
  }

  bool stopped() const { return ::WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0; }

 private:
  bool readSome() {
    char buf[4096];
    OVERLAPPED ov{};
    ov.hEvent = event_;
    ::ResetEvent(event_);
    DWORD got = 0;
    if (!::ReadFile(pipe_, buf, sizeof buf, nullptr, &ov) && ::GetLastError() != ERROR_IO_PENDING) {
      return false;
    }
    if (!wait() || !::GetOverlappedResult(pipe_, &ov, &got, FALSE) || got == 0) return false;
    in_.append(buf, got);
    return true;
  }

  // Until the operation in progress ends; false (with it cancelled) when the engine stops first.
  bool wait() {
    HANDLE both[] = {event_, stop_};
    if (::WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0) return true;
    ::CancelIoEx(pipe_, nullptr);
    ::WaitForSingleObject(event_, INFINITE);
    return false;
  }

  HANDLE pipe_;
  HANDLE stop_;
  HANDLE event_;
  std::string in_;
};

class PipeEngine {
 public:
  using Script = std::function<void(PipeSession&, const std::string& head)>;

  explicit PipeEngine(Script script) : script_(std::move(script)) {
    static std::atomic<int> serial{0};
    name_ = "wdl-pipe-engine-" + std::to_string(::GetCurrentProcessId()) + "-" +
            std::to_string(serial.fetch_add(1));
    stop_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    next_ = newInstance();  // the pipe exists before the constructor returns
    acceptor_ = std::thread([this] { acceptAll(); });
  }
  ~PipeEngine() {
    ::SetEvent(stop_);
    acceptor_.join();
    for (std::thread& t : sessions_) t.join();
    ::CloseHandle(stop_);
  }

  std::string endpoint() const { return "npipe:////./pipe/" + name_; }
  std::string path() const { return "\\\\.\\pipe\\" + name_; }
  int connections() const { return connections_.load(); }

 private:
  HANDLE newInstance() {
    const std::string name = path();
    const std::wstring wide(name.begin(), name.end());
    HANDLE h = ::CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                  PIPE_UNLIMITED_INSTANCES, 64 * 1024, 64 * 1024, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) std::abort();
    return h;
  }

  void acceptAll() {
    HANDLE connected = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (;;) {
      OVERLAPPED ov{};
      ov.hEvent = connected;
      ::ResetEvent(connected);
      bool ready = false;
      if (::ConnectNamedPipe(next_, &ov)) {
        ready = true;
      } else if (DWORD err = ::GetLastError(); err == ERROR_PIPE_CONNECTED) {
        ready = true;
      } else if (err == ERROR_IO_PENDING) {
        HANDLE both[] = {connected, stop_};
        if (::WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0) {
          DWORD ignored = 0;
          ready = ::GetOverlappedResult(next_, &ov, &ignored, FALSE) != 0;
        } else {
          ::CancelIoEx(next_, &ov);
          ::WaitForSingleObject(connected, INFINITE);
        }
      }
      if (!ready) break;
      connections_.fetch_add(1);
      HANDLE pipe = next_;
      next_ = newInstance();
      sessions_.emplace_back([this, pipe] {
        PipeSession session(pipe, stop_);
        std::string head = session.readHead();
        if (!head.empty()) script_(session, head);
      });
    }
    ::CloseHandle(next_);
    ::CloseHandle(connected);
  }

  Script script_;
  std::string name_;
  HANDLE stop_;
  HANDLE next_;  // the instance waiting for the next client
  std::thread acceptor_;
  std::vector<std::thread> sessions_;  // only the acceptor adds, and it is joined first
  std::atomic<int> connections_{0};
};

}  // namespace wdl::docker::testing
