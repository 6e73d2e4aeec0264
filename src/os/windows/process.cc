// Child processes on Windows: CreateProcessW with an explicit UTF-16 environment block, the
// working directory, standard input from NUL and both output pipes as the only inherited handles,
// and a Job object holding the child and everything it starts, so a stop ends the whole tree.
// Both pipes are read overlapped by one thread that also waits on a stop event.
#include "os/process.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/printf_format.h"
#include "base/thread_name.h"
#include "os/crypto.h"
#include "os/windows/command_line.h"
#include "os/windows/windows_os.h"

namespace wdl::os {

using windows::narrow;
using windows::ScopedHandle;
using windows::systemMessage;
using windows::widen;

namespace {

bool hasSeparator(const std::string& s) { return s.find_first_of("/\\") != std::string::npos; }

// A path, or a bare name looked up in the directories of the agent's own PATH only (".exe" added
// when it has no extension): never in the current or the agent's own folder, where a planted
// program would win.
Result<std::string> lookPath(const std::string& program) {
  if (hasSeparator(program)) return program;
  std::wstring path(32767, L'\0');
  DWORD len = ::GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size()));
  path.resize(len < path.size() ? len : 0);
  wchar_t found[MAX_PATH];
  DWORD n = path.empty() ? 0
                         : ::SearchPathW(path.c_str(), widen(program).c_str(), L".exe", MAX_PATH,
                                         found, nullptr);
  if (n == 0 || n >= MAX_PATH) {
    return Error::New(
        printf_format::sprintf("exec: \"%s\": executable file not found in %%PATH%%", program));
  }
  return narrow(std::wstring_view(found, n));
}

std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const std::string& entry : env) {
    block += widen(entry);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';  // an empty block is two terminators
  block += L'\0';
  return block;
}

// One output pipe: our end opened for overlapped reads, so the copy can wait on the data of both
// streams and on its stop event at once, and the child's end, inheritable.
struct OutputPipe {
  ScopedHandle read;
  ScopedHandle write;
};

// A named pipe, since anonymous pipes cannot be read overlapped. Its name is unique to this
// process and claimed as the first and only instance, and the child's end is opened at once.
Result<OutputPipe> makeOutputPipe() {
  static std::atomic<unsigned> counter{0};
  Result<std::string> salt = randomBytes(8);
  if (!salt.ok()) return salt.error();
  uint64_t random = 0;
  std::memcpy(&random, salt->data(), sizeof random);
  const std::wstring name =
      widen(printf_format::sprintf("\\\\.\\pipe\\wendrel-%d-%d-%x", int(::GetCurrentProcessId()),
                                   int(counter.fetch_add(1)), random));
  OutputPipe pipe;
  pipe.read.reset(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 1 << 20,
      0, nullptr));
  if (!pipe.read.valid()) return Error::New("pipe: " + systemMessage(::GetLastError()));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  pipe.write.reset(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!pipe.write.valid()) return Error::New("pipe: " + systemMessage(::GetLastError()));
  return pipe;
}

class WindowsProcess : public Process {
 public:
  WindowsProcess(int pid, HANDLE process, HANDLE job, HANDLE out, HANDLE err, HANDLE stop,
                 std::shared_ptr<Writer> outWriter, std::shared_ptr<Writer> errWriter)
      : Process(pid), process_(process), job_(job), stop_(stop) {
    streams_[0].pipe.reset(out);
    streams_[0].writer = std::move(outWriter);
    streams_[1].pipe.reset(err);
    streams_[1].writer = std::move(errWriter);
    copier_ = std::thread([this] { copyOutput(); });
  }

  ~WindowsProcess() override {
    if (!state_.withReaped([](bool reaped) { return reaped; })) {
      ::TerminateJobObject(job_.get(), 1);
      (void)wait();  // only the reaping matters here
    }
    // Something the child left behind may still hold a pipe. The stop event ends the copy
    // whatever the copy thread is doing when it is set: it stays set until the thread sees it.
    (void)waitOutput(kProcessDrainLimit);  // output still unread after the drain time is dropped
    ::SetEvent(stop_.get());
    copier_.join();
  }

  Error wait() override {
    DWORD rc = WAIT_FAILED;
    return state_.wait([&] { rc = ::WaitForSingleObject(process_.get(), INFINITE); },
                       [&] { return exitAfterWait(rc); });
  }

  // Windows has no polite stop for a process without a window or console of its own: both end
  // the job, with exit code 1.
  Error terminate() override { return endJob(); }
  Error kill() override { return endJob(); }

 private:
  // A stream and its read in flight; touched by the copy thread only.
  struct Stream {
    ScopedHandle pipe;
    ScopedHandle event{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    OVERLAPPED overlapped{};
    std::string buf = std::string(64 * 1024, '\0');
    bool reading = false;  // a read is in flight: its buffer and OVERLAPPED belong to the system
    std::shared_ptr<Writer> writer;
  };

  // How the child ended, once the wait for it returned `rc`.
  ProcessState::Exit exitAfterWait(DWORD rc) {
    DWORD code = 0;
    ProcessState::Exit exit;
    if (rc != WAIT_OBJECT_0 || !::GetExitCodeProcess(process_.get(), &code)) {
      exit.error = Error::New("wait: " + systemMessage(::GetLastError()));
      return exit;
    }
    exit.code = static_cast<int>(code);
    // As the system reports it: 0xC0000005 is 3221225477, not a negative number.
    if (code != 0) exit.error = Error::New("exit status " + std::to_string(code));
    return exit;
  }

  Error endJob() {
    if (!::TerminateJobObject(job_.get(), 1)) {
      return Error::New(
          printf_format::sprintf("kill %d: %s", state_.pid(), systemMessage(::GetLastError())));
    }
    return Error();
  }

  // Starts the next read; false once the pipe has ended (every holder closed it) or failed.
  static bool startRead(Stream& s) {
    s.overlapped = OVERLAPPED{};
    s.overlapped.hEvent = s.event.get();
    // A read that completes at once sets the event too, so every completion is seen in the wait.
    if (!::ReadFile(s.pipe.get(), s.buf.data(), static_cast<DWORD>(s.buf.size()), nullptr,
                    &s.overlapped) &&
        ::GetLastError() != ERROR_IO_PENDING)
      return false;
    s.reading = true;
    return true;
  }

  // Both streams in one thread, as on POSIX, so the writers see one chunk at a time.
  void copyOutput() {
    setThreadName(printf_format::sprintf("wdl-proc-%d", state_.pid()));
    bool open[2] = {startRead(streams_[0]), startRead(streams_[1])};
    while (open[0] || open[1]) {
      HANDLE handles[3];
      DWORD n = 0;
      for (int i = 0; i < 2; ++i)
        if (open[i]) handles[n++] = streams_[i].event.get();
      handles[n++] = stop_.get();
      DWORD rc = ::WaitForMultipleObjects(n, handles, FALSE, INFINITE);
      if (rc == WAIT_OBJECT_0 + n - 1 || rc == WAIT_FAILED) break;
      // Every completed read, not just the first: a busy stream cannot starve the other.
      for (int i = 0; i < 2; ++i) {
        if (!open[i]) continue;
        Stream& s = streams_[i];
        DWORD got = 0;
        if (!::GetOverlappedResult(s.pipe.get(), &s.overlapped, &got, FALSE)) {
          if (::GetLastError() == ERROR_IO_INCOMPLETE) continue;
          s.reading = false;
          open[i] = false;  // end of file (ERROR_BROKEN_PIPE) or a failed read
          continue;
        }
        s.reading = false;
        deliver(s, std::string_view(s.buf.data(), got));
        open[i] = startRead(s);
      }
    }
    for (Stream& s : streams_) {
      if (s.reading) {
        DWORD got = 0;
        ::CancelIoEx(s.pipe.get(), &s.overlapped);
        // The buffer may be let go only once the system is done with it.
        (void)::GetOverlappedResult(s.pipe.get(), &s.overlapped, &got, TRUE);  // any outcome
        s.reading = false;
      }
      s.pipe.reset();
    }
    state_.finishOutput();
  }

  void deliver(Stream& s, std::string_view data) {
    if (!s.writer || data.empty()) return;
    if (Error e = s.writer->write(data)) {
      s.writer.reset();  // keep draining, so the child never blocks on a full pipe
      state_.recordOutputError(e);
    }
  }

  ScopedHandle process_;
  ScopedHandle job_;
  ScopedHandle stop_;  // manual reset: once set, it stays set
  Stream streams_[2];  // the copy thread's
  std::thread copier_;
};

}  // namespace

Result<std::unique_ptr<Process>> Process::start(ProcessCommand command) {
  Result<std::string> path = lookPath(command.program);
  if (!path.ok()) return path.error();
  if (!command.dir.empty()) {
    DWORD attributes = ::GetFileAttributesW(widen(command.dir).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      DWORD err = attributes == INVALID_FILE_ATTRIBUTES ? ::GetLastError() : ERROR_DIRECTORY;
      return Error::New(printf_format::sprintf("chdir %s: %s", command.dir, systemMessage(err)));
    }
  }

  Result<OutputPipe> out = makeOutputPipe();
  if (!out.ok()) return out.error();
  Result<OutputPipe> err = makeOutputPipe();
  if (!err.ok()) return err.error();
  ScopedHandle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop.valid()) return Error::New("event: " + systemMessage(::GetLastError()));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  ScopedHandle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr));
  if (!nul.valid()) return Error::New("open NUL: " + systemMessage(::GetLastError()));
  // Not kill-on-close: what a script leaves behind lives on after its normal end, as it does on
  // POSIX; terminate() and kill() end the whole job.
  ScopedHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return Error::New("job: " + systemMessage(::GetLastError()));

  // The three standard handles are the only ones the child inherits.
  HANDLE inherited[3] = {nul.get(), out->write.get(), err->write.get()};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attributeBuffer(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
      !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
    return Error::New("process attributes: " + systemMessage(::GetLastError()));
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nul.get();
  startup.StartupInfo.hStdOutput = out->write.get();
  startup.StartupInfo.hStdError = err->write.get();
  startup.lpAttributeList = attributes;

  std::vector<std::wstring> args{widen(command.program)};
  for (const std::string& arg : command.args) args.push_back(widen(arg));
  std::wstring line = windows::commandLine(args);
  std::wstring env = environmentBlock(command.env);
  std::wstring dir = widen(command.dir);
  PROCESS_INFORMATION info{};
  // Suspended until it is in the job, so nothing it starts escapes.
  BOOL ok = ::CreateProcessW(widen(*path).c_str(), line.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NO_WINDOW |
                                 EXTENDED_STARTUPINFO_PRESENT,
                             env.data(), dir.empty() ? nullptr : dir.c_str(), &startup.StartupInfo,
                             &info);
  DWORD startError = ::GetLastError();
  ::DeleteProcThreadAttributeList(attributes);
  if (!ok) {
    return Error::New(printf_format::sprintf("fork/exec %s: %s", *path, systemMessage(startError)));
  }
  ScopedHandle thread(info.hThread);
  if (!::AssignProcessToJobObject(job.get(), info.hProcess)) {
    DWORD err = ::GetLastError();
    ::TerminateProcess(info.hProcess, 1);
    ::CloseHandle(info.hProcess);
    return Error::New(printf_format::sprintf("fork/exec %s: job: %s", *path, systemMessage(err)));
  }
  ::ResumeThread(info.hThread);
  out->write.reset();
  err->write.reset();
  // The process object owns the handles from here on.
  return std::unique_ptr<Process>(
      new WindowsProcess(static_cast<int>(info.dwProcessId), info.hProcess, job.release(),
                         out->read.release(), err->read.release(), stop.release(),
                         std::move(command.stdoutWriter), std::move(command.stderrWriter)));
}

std::vector<std::string> processEnvironment() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
    // "=C:=C:\dir" entries are the shell's per-drive folders, not variables.
    if (*p != L'=') entries.push_back(narrow(p));
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

}  // namespace wdl::os
