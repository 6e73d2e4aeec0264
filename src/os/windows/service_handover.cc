// Restarts of the service through the Service Control Manager. A service cannot start itself
// again, so a short-lived helper does it: this program, started with kServiceHandoverArg, waits
// until the service has stopped and starts it. For a self-upgrade the helper runs from the
// previous executable and watches the new program; when that has not reported RUNNING and
// connected to the router within 120 s (or stopped before), it puts the previous executable back,
// starts the service on it and leaves notes that the agent logs at its start.
#include <windows.h>
#include <winsvc.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/printf_format.h"
#include "os/service.h"
#include "os/windows/command_line.h"
#include "os/windows/service_names.h"
#include "os/windows/windows_os.h"

namespace wdl::os {

namespace {

using std::chrono::seconds;
using Steady = std::chrono::steady_clock;

constexpr seconds kNewProgramLimit{120};
// The old program's termination flushes its audit entries first.
constexpr seconds kStoppedWait{300};
constexpr auto kPoll = std::chrono::milliseconds(500);

Result<std::wstring> runningExecutable() {
  std::wstring path(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return windows::serviceError("GetModuleFileName");
  path.resize(n);
  return path;
}

// Starts the helper from `program`, detached, with no handle of this process.
Error startHelper(const std::wstring& program, const std::wstring& mode, const std::wstring& live) {
  std::wstring line = windows::commandLine({program, windows::widen(kServiceHandoverArg), mode,
                                            std::to_wstring(::GetCurrentProcessId()), live});
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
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

class ServiceManager {
 public:
  ServiceManager() {
    manager_ = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager_ != nullptr) {
      service_ = ::OpenServiceW(manager_, windows::kServiceNameW,
                                SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
    }
  }
  ~ServiceManager() {
    if (service_ != nullptr) ::CloseServiceHandle(service_);
    if (manager_ != nullptr) ::CloseServiceHandle(manager_);
  }
  bool ok() const { return service_ != nullptr; }

  SERVICE_STATUS_PROCESS status() {
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s),
                                sizeof s, &needed)) {
      s.dwCurrentState = 0;
    }
    return s;
  }

  bool waitStopped(seconds limit) {
    const auto deadline = Steady::now() + limit;
    while (status().dwCurrentState != SERVICE_STOPPED) {
      if (Steady::now() >= deadline) return false;
      std::this_thread::sleep_for(kPoll);
    }
    return true;
  }

  bool start() { return ::StartServiceW(service_, 0, nullptr) != 0; }

  // Stops the service, or ends its process when it does not stop within a minute.
  void stop() {
    SERVICE_STATUS ignored{};
    const DWORD pid = status().dwProcessId;
    (void)::ControlService(service_, SERVICE_CONTROL_STOP, &ignored);
    if (waitStopped(seconds(60)) || pid == 0) return;
    if (HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
      ::TerminateProcess(process, 1);
      ::WaitForSingleObject(process, 10000);
      ::CloseHandle(process);
    }
    (void)waitStopped(seconds(30));
  }

 private:
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

// Waits until the process that started the helper has ended and the service is stopped.
bool waitForTheOldProgram(ServiceManager& manager, DWORD pid) {
  if (HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid)) {
    ::WaitForSingleObject(process, static_cast<DWORD>(kStoppedWait.count() * 1000));
    ::CloseHandle(process);
  }
  return manager.waitStopped(seconds(30));
}

bool routerConnected(DWORD pid) {
  HANDLE event = ::OpenEventW(SYNCHRONIZE, FALSE, windows::routerConnectedEventName(pid).c_str());
  if (event == nullptr) return false;
  const bool set = ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  ::CloseHandle(event);
  return set;
}

// Empty when the new program came up in time, else why not.
std::string watchNewProgram(ServiceManager& manager) {
  const auto deadline = Steady::now() + kNewProgramLimit;
  bool running = false;
  while (Steady::now() < deadline) {
    SERVICE_STATUS_PROCESS s = manager.status();
    if (s.dwCurrentState == SERVICE_STOPPED) {
      return printf_format::sprintf("it stopped (exit code %d) before it was connected",
                            static_cast<int>(s.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR
                                                 ? s.dwServiceSpecificExitCode
                                                 : s.dwWin32ExitCode));
    }
    running = s.dwCurrentState == SERVICE_RUNNING;
    if (running && routerConnected(s.dwProcessId)) return "";
    std::this_thread::sleep_for(kPoll);
  }
  return running ? "it reported RUNNING but did not connect to the router within 120 s"
                 : "it did not report RUNNING within 120 s";
}

void writeNotes(const std::wstring& live, const std::vector<std::string>& notes) {
  std::ofstream out(std::filesystem::path(windows::rollBackNotes(live)), std::ios::binary);
  for (const std::string& note : notes) out << note << '\n';
}

int restartHelper(DWORD pid) {
  ServiceManager manager;
  if (!manager.ok() || !waitForTheOldProgram(manager, pid)) return 1;
  return manager.start() ? 0 : 1;
}

int upgradeHelper(DWORD pid, const std::wstring& live) {
  ServiceManager manager;
  if (!manager.ok() || !waitForTheOldProgram(manager, pid)) return 1;
  const std::wstring previous = windows::previousExecutable(live);
  std::string why;
  // A slow start-up may outlast the manager's own wait: the watch below still sees it.
  if (!manager.start() && ::GetLastError() != ERROR_SERVICE_REQUEST_TIMEOUT) {
    why = "the service manager did not start it: " + windows::systemMessage(::GetLastError());
  } else {
    why = watchNewProgram(manager);
    if (why.empty()) return 0;
    manager.stop();
  }
  std::vector<std::string> notes = {printf_format::sprintf(
      "Self-upgrade failed: the new program %s did not come up: %s", windows::narrow(live), why)};
  if (!::MoveFileExW(previous.c_str(), live.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    notes.push_back("Self-upgrade roll-back failed: " + windows::systemMessage(::GetLastError()) +
                    "; the new program stays");
  } else {
    notes.push_back(
        printf_format::sprintf("Self-upgrade rolled back: the previous program is in place "
                       "again and started (%s)",
                       windows::narrow(live)));
  }
  writeNotes(live, notes);
  return manager.start() ? 2 : 3;
}

}  // namespace

Error restartService() {
  Result<std::wstring> exe = runningExecutable();
  if (!exe.ok()) return exe.error();
  return startHelper(*exe, L"restart", *exe);
}

Error upgradeService(const std::string& newExecutable) {
  Result<std::wstring> exe = runningExecutable();
  if (!exe.ok()) return exe.error();
  const std::wstring& live = *exe;
  const std::wstring previous = windows::previousExecutable(live);
  const std::wstring staged = live + L".new";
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
    (void)::MoveFileExW(previous.c_str(), live.c_str(), MOVEFILE_REPLACE_EXISTING);
    ::DeleteFileW(staged.c_str());
  };
  if (!::MoveFileExW(staged.c_str(), live.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Error err = windows::serviceError("MoveFileEx " + windows::narrow(staged));
    undo();
    return err;
  }
  ::DeleteFileW(windows::rollBackNotes(live).c_str());
  if (Error err = startHelper(previous, L"upgrade", live)) {
    undo();
    return err;
  }
  return Error();
}

int runServiceHandover(const std::vector<std::string>& args) {
  if (args.size() != 5) return 2;
  const DWORD pid = static_cast<DWORD>(std::strtoul(args[3].c_str(), nullptr, 10));
  if (args[2] == "restart") return restartHelper(pid);
  if (args[2] == "upgrade") return upgradeHelper(pid, windows::widen(args[4]));
  return 2;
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
