// Child processes on Windows: CreateProcessW with an explicit UTF-16 environment block, the
// working directory, standard input from NUL and both output pipes as the only inherited handles,
// and a Job object holding the child and everything it starts, so a stop ends the whole tree.
#include "os/process.h"

#include <pthread.h>
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/gofmt.h"
#include "base/thread_name.h"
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
        gofmt::sprintf("exec: \"%s\": executable file not found in %%PATH%%", program));
  }
  return narrow(std::wstring_view(found, n));
}

// One argument quoted for the child's command-line parser: backslashes are literal except before
// a quote, where they and the quote are escaped.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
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

class WindowsProcess : public Process {
 public:
  WindowsProcess(int pid, HANDLE process, HANDLE job, HANDLE out, HANDLE err,
                 std::shared_ptr<Writer> outWriter, std::shared_ptr<Writer> errWriter)
      : pid_(pid), process_(process), job_(job) {
    streams_[0] = {out, std::move(outWriter)};
    streams_[1] = {err, std::move(errWriter)};
    for (int i = 0; i < 2; ++i) {
      copiers_[i] = std::thread([this, i] { copy(i); });
    }
  }

  ~WindowsProcess() override {
    bool reaped;
    {
      std::lock_guard lock(mu_);
      reaped = reaped_;
    }
    if (!reaped) {
      ::TerminateJobObject(job_.get(), 1);
      (void)wait();
    }
    (void)waitOutput(kProcessDrainLimit);
    // A grandchild outside the job may still hold a pipe: cancel the reads and let go.
    for (int i = 0; i < 2; ++i) {
      ::CancelSynchronousIo(static_cast<HANDLE>(pthread_gethandle(copiers_[i].native_handle())));
      if (copiers_[i].joinable()) copiers_[i].join();
    }
  }

  int pid() const override { return pid_; }

  Error wait() override {
    std::lock_guard waiting(waitMu_);
    {
      std::lock_guard lock(mu_);
      if (reaped_) return result_;
    }
    DWORD rc = ::WaitForSingleObject(process_.get(), INFINITE);
    DWORD code = 0;
    std::lock_guard lock(mu_);
    reaped_ = true;
    if (rc != WAIT_OBJECT_0 || !::GetExitCodeProcess(process_.get(), &code)) {
      result_ = Error::New("wait: " + systemMessage(::GetLastError()));
    } else {
      exitCode_ = static_cast<int>(code);
      if (code != 0) result_ = Error::New(gofmt::sprintf("exit status %d", exitCode_));
    }
    return result_;
  }

  int exitCode() const override {
    std::lock_guard lock(mu_);
    return exitCode_;
  }

  bool outputDone() const override {
    std::lock_guard lock(mu_);
    return openStreams_ == 0;
  }

  bool waitOutput(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mu_);
    return outputChanged_.wait_for(lock, limit, [this] { return openStreams_ == 0; });
  }

  Error outputError() const override {
    std::lock_guard lock(mu_);
    return outputError_;
  }

  // Windows has no polite stop for a process without a window or console of its own: both end
  // the job, with exit code 1.
  Error terminate() override { return endJob(); }
  Error kill() override { return endJob(); }

 private:
  struct Stream {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    std::shared_ptr<Writer> writer;
  };

  Error endJob() {
    if (!::TerminateJobObject(job_.get(), 1)) {
      return Error::New(gofmt::sprintf("kill %d: %s", pid_, systemMessage(::GetLastError())));
    }
    return Error();
  }

  void copy(int i) {
    setThreadName(gofmt::sprintf("wdl-proc-%d", pid_));
    Stream& stream = streams_[i];
    std::string buf(64 * 1024, '\0');
    for (;;) {
      DWORD n = 0;
      if (!::ReadFile(stream.pipe, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) ||
          n == 0) {
        break;  // end of file (ERROR_BROKEN_PIPE) or cancelled
      }
      if (stream.writer) {
        // The two streams have a thread each; a writer still sees one chunk at a time.
        std::unique_lock writing(writeMu_);
        Error e = stream.writer->write(std::string_view(buf.data(), n));
        writing.unlock();
        if (e) {
          stream.writer.reset();
          std::lock_guard lock(mu_);
          if (outputError_.ok()) outputError_ = e;
        }
      }
    }
    ::CloseHandle(stream.pipe);
    std::lock_guard lock(mu_);
    --openStreams_;
    outputChanged_.notify_all();
  }

  const int pid_;
  ScopedHandle process_;
  ScopedHandle job_;
  Stream streams_[2];
  std::thread copiers_[2];
  std::mutex waitMu_;      // serialises wait(); taken before mu_
  std::mutex writeMu_;     // serialises the writers' calls; taken before mu_
  mutable std::mutex mu_;  // guards the members below
  std::condition_variable outputChanged_;
  bool reaped_ = false;
  Error result_;
  int exitCode_ = -1;
  int openStreams_ = 2;
  Error outputError_;
};

bool makePipe(ScopedHandle& read, ScopedHandle& write) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &inherit, 1 << 20)) return false;
  read.reset(r);
  write.reset(w);
  // Only the child's end is inherited.
  return ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0) != 0;
}

}  // namespace

Result<std::unique_ptr<Process>> Process::start(ProcessCommand command) {
  Result<std::string> path = lookPath(command.program);
  if (!path.ok()) return path.error();
  if (!command.dir.empty()) {
    DWORD attributes = ::GetFileAttributesW(widen(command.dir).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      DWORD err = attributes == INVALID_FILE_ATTRIBUTES ? ::GetLastError() : ERROR_DIRECTORY;
      return Error::New(gofmt::sprintf("chdir %s: %s", command.dir, systemMessage(err)));
    }
  }

  ScopedHandle outR, outW, errR, errW;
  if (!makePipe(outR, outW) || !makePipe(errR, errW)) {
    return Error::New("pipe: " + systemMessage(::GetLastError()));
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  ScopedHandle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr));
  if (!nul.valid()) return Error::New("open NUL: " + systemMessage(::GetLastError()));
  ScopedHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return Error::New("job: " + systemMessage(::GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

  // The three standard handles are the only ones the child inherits.
  HANDLE inherited[3] = {nul.get(), outW.get(), errW.get()};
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
  startup.StartupInfo.hStdOutput = outW.get();
  startup.StartupInfo.hStdError = errW.get();
  startup.lpAttributeList = attributes;

  std::wstring commandLine;
  appendQuoted(commandLine, widen(command.program));
  for (const std::string& arg : command.args) {
    commandLine += L' ';
    appendQuoted(commandLine, widen(arg));
  }
  std::wstring env = environmentBlock(command.env);
  std::wstring dir = widen(command.dir);
  PROCESS_INFORMATION info{};
  // Suspended until it is in the job, so nothing it starts escapes.
  BOOL ok = ::CreateProcessW(widen(*path).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NO_WINDOW |
                                 EXTENDED_STARTUPINFO_PRESENT,
                             env.data(), dir.empty() ? nullptr : dir.c_str(),
                             &startup.StartupInfo, &info);
  DWORD startError = ::GetLastError();
  ::DeleteProcThreadAttributeList(attributes);
  if (!ok) {
    return Error::New(gofmt::sprintf("fork/exec %s: %s", *path, systemMessage(startError)));
  }
  ScopedHandle thread(info.hThread);
  if (!::AssignProcessToJobObject(job.get(), info.hProcess)) {
    DWORD err = ::GetLastError();
    ::TerminateProcess(info.hProcess, 1);
    ::CloseHandle(info.hProcess);
    return Error::New(gofmt::sprintf("fork/exec %s: job: %s", *path, systemMessage(err)));
  }
  ::ResumeThread(info.hThread);
  outW.reset();
  errW.reset();
  HANDLE out = outR.get(), err = errR.get();
  // The process object owns the read ends from here on.
  auto process = std::make_unique<WindowsProcess>(static_cast<int>(info.dwProcessId), info.hProcess,
                                                  job.get(), out, err,
                                                  std::move(command.stdoutWriter),
                                                  std::move(command.stderrWriter));
  (void)outR.release();
  (void)errR.release();
  (void)job.release();
  return std::unique_ptr<Process>(std::move(process));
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
