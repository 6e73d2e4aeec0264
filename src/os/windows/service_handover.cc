// Restarts of the service through the Service Control Manager. A service cannot start itself
// again, so a short-lived helper does it: this program, started with kServiceHandoverArg, runs
// the steps of os/service_handover.h against the real service manager. For a self-upgrade the
// helper runs from the previous executable, so it can put that back when the new program does
// not come up.
#include "os/service_handover.h"

#include <windows.h>
#include <winsvc.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "os/service.h"
#include "os/windows/command_line.h"
#include "os/windows/service_names.h"
#include "os/windows/windows_os.h"

namespace wdl::os {

namespace {

Result<std::wstring> runningExecutable() {
  std::wstring path(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return windows::serviceError("GetModuleFileName");
  path.resize(n);
  return path;
}

// Starts the helper from `program`, detached, with no handle of this process. Its arguments:
// the mode, this process's id, the live executable and the new program's limit in seconds.
Error startHelper(const std::wstring& program, const std::wstring& mode, const std::wstring& live,
                  std::chrono::seconds limit) {
  std::wstring line = windows::commandLine({program, windows::widen(kServiceHandoverArg), mode,
                                            std::to_wstring(::GetCurrentProcessId()), live,
                                            std::to_wstring(limit.count())});
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  // Out of the service's job where it may leave, so the end of the service does not end it.
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                        flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &startup, &info) &&
      !::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                        nullptr, &startup, &info)) {
    return windows::serviceError("CreateProcess " + windows::narrow(program));
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return Error();
}

ServiceView::State viewState(DWORD state) {
  using State = ServiceView::State;
  switch (state) {
    case SERVICE_STOPPED:
      return State::kStopped;
    case SERVICE_START_PENDING:
      return State::kStartPending;
    case SERVICE_RUNNING:
      return State::kRunning;
    case SERVICE_STOP_PENDING:
      return State::kStopPending;
    default:
      return State::kUnknown;
  }
}

// The service manager and the files of one hand-over.
class WindowsHandover : public HandoverSystem {
 public:
  explicit WindowsHandover(std::wstring live) : live_(std::move(live)) {
    manager_ = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager_ != nullptr) {
      service_ = ::OpenServiceW(manager_, windows::kServiceNameW,
                                SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
    }
  }
  ~WindowsHandover() override {
    if (service_ != nullptr) ::CloseServiceHandle(service_);
    if (manager_ != nullptr) ::CloseServiceHandle(manager_);
  }
  bool ok() const { return service_ != nullptr; }

  ServiceView status() override {
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s),
                                sizeof s, &needed)) {
      return ServiceView{};
    }
    const DWORD code = s.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR
                           ? s.dwServiceSpecificExitCode
                           : s.dwWin32ExitCode;
    return ServiceView{viewState(s.dwCurrentState), static_cast<int>(code),
                       static_cast<uint32_t>(s.dwProcessId)};
  }

  Error start() override {
    if (::StartServiceW(service_, 0, nullptr)) return Error();
    const DWORD err = ::GetLastError();
    // A slow start-up outlasts the manager's own wait; the watch still sees how it goes.
    if (err == ERROR_SERVICE_REQUEST_TIMEOUT) return Error();
    return windows::serviceError("StartService", err);
  }

  void stop() override {
    const DWORD pid = status().pid;
    SERVICE_STATUS ignored{};
    (void)::ControlService(service_, SERVICE_CONTROL_STOP, &ignored);  // refused: ended below
    if (waitState(SERVICE_STOPPED, std::chrono::seconds(60)) || pid == 0) return;
    if (HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
      ::TerminateProcess(process, 1);
      ::WaitForSingleObject(process, 10000);
      ::CloseHandle(process);
    }
    (void)waitState(SERVICE_STOPPED, std::chrono::seconds(30));  // a roll-back then says why
  }

  void waitForExit(uint32_t pid, wdl::Clock::Duration limit) override {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return;  // ended already
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    ::WaitForSingleObject(process, static_cast<DWORD>(ms));
    ::CloseHandle(process);
  }

  bool routerConnected(uint32_t pid) override {
    HANDLE event = ::OpenEventW(SYNCHRONIZE, FALSE, windows::routerConnectedEventName(pid).c_str());
    if (event == nullptr) return false;
    const bool set = ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
    ::CloseHandle(event);
    return set;
  }

  Error restorePrevious() override {
    const std::wstring previous = windows::previousExecutable(live_);
    if (::MoveFileExW(previous.c_str(), live_.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return Error();
    }
    return windows::serviceError("MoveFileEx " + windows::narrow(previous));
  }

  void leaveNotes(const std::vector<std::string>& notes) override {
    std::ofstream out(std::filesystem::path(windows::rollBackNotes(live_)), std::ios::binary);
    for (const std::string& note : notes) out << note << '\n';
  }

 private:
  bool waitState(DWORD state, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      SERVICE_STATUS_PROCESS s{};
      DWORD needed = 0;
      if (::QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s),
                                 sizeof s, &needed) &&
          s.dwCurrentState == state) {
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      ::Sleep(500);
    }
  }

  std::wstring live_;
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

// The limit the running agent's environment sets; a value it cannot take is logged and the
// default used.
std::chrono::seconds upgradeLimit() {
  std::optional<std::string> value;
  const std::wstring name = windows::widen(kUpgradeLimitVariable);
  if (DWORD n = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0); n > 0) {
    std::wstring text(n, L'\0');
    text.resize(::GetEnvironmentVariableW(name.c_str(), text.data(), n));
    value = windows::narrow(text);
  }
  Result<std::chrono::seconds> limit = upgradeLimitSetting(value);
  if (limit.ok()) return *limit;
  logf("Self-upgrade: %s; the new program has %ds to come up", limit.error(),
       static_cast<int>(kUpgradeLimitDefault.count()));
  return kUpgradeLimitDefault;
}

}  // namespace

Error restartService() {
  Result<std::wstring> exe = runningExecutable();
  if (!exe.ok()) return exe.error();
  return startHelper(*exe, L"restart", *exe, kUpgradeLimitDefault);
}

Error upgradeService(const std::string& newExecutable) {
  Result<std::wstring> exe = runningExecutable();
  if (!exe.ok()) return exe.error();
  const std::wstring& live = *exe;
  const std::wstring previous = windows::previousExecutable(live);
  const std::wstring staged = live + L".new";
  const std::chrono::seconds limit = upgradeLimit();
  // Staged beside the executable first, so the swap is two renames on one volume.
  if (!::CopyFileW(windows::widen(newExecutable).c_str(), staged.c_str(), FALSE)) {
    return windows::serviceError("CopyFile " + newExecutable);
  }
  if (!::MoveFileExW(live.c_str(), previous.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    Error err = windows::serviceError("MoveFileEx " + windows::narrow(live));
    ::DeleteFileW(staged.c_str());
    return err;
  }
  auto undo = [&] {
    (void)::MoveFileExW(previous.c_str(), live.c_str(), MOVEFILE_REPLACE_EXISTING);  // best effort
    ::DeleteFileW(staged.c_str());
  };
  if (!::MoveFileExW(staged.c_str(), live.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Error err = windows::serviceError("MoveFileEx " + windows::narrow(staged));
    undo();
    return err;
  }
  ::DeleteFileW(windows::rollBackNotes(live).c_str());
  if (Error err = startHelper(previous, L"upgrade", live, limit)) {
    undo();
    return err;
  }
  return Error();
}

int runServiceHandover(const std::vector<std::string>& args) {
  if (args.size() != 6) return kHandoverOldProgramStayed;
  const auto pid = static_cast<uint32_t>(std::strtoul(args[3].c_str(), nullptr, 10));
  const std::wstring live = windows::widen(args[4]);
  HandoverTimes times;
  if (Result<std::chrono::seconds> limit = upgradeLimitSetting(args[5]); limit.ok()) {
    times.newProgram = *limit;
  }
  WindowsHandover system(live);
  if (!system.ok()) return kHandoverOldProgramStayed;
  if (args[2] == "restart") return restartHandover(system, systemClock(), pid, times);
  if (args[2] == "upgrade") {
    return upgradeHandover(system, systemClock(), pid, windows::narrow(live), times);
  }
  return kHandoverOldProgramStayed;
}

std::vector<std::string> takeRollBackNotes() {
  std::vector<std::string> notes;
  if (!runningAsService()) return notes;
  Result<std::wstring> exe = runningExecutable();
  if (!exe.ok()) return notes;
  const std::wstring path = windows::rollBackNotes(*exe);
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) notes.push_back(line);
  }
  in.close();
  ::DeleteFileW(path.c_str());
  return notes;
}

}  // namespace wdl::os
