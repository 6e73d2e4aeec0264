// The service's side of the Service Control Manager: the dispatcher, the status it reports and
// the controls it takes. A pending state (start-up, the termination) is reported again every
// second with the next checkpoint, so the manager sees progress for as long as it lasts.
#include "os/service.h"

#include <tlhelp32.h>
#include <windows.h>
#include <winsvc.h>

#include <atomic>
#include <condition_variable>
#include <optional>
#include <thread>

#include "base/mutex.h"
#include "os/windows/service_names.h"
#include "os/windows/windows_os.h"

namespace wdl::os {

namespace {

constexpr DWORD kPendingWaitHintMs = 30000;
constexpr auto kCheckpointEvery = std::chrono::seconds(1);

std::atomic<bool> dispatched{false};

class ServiceStatus {
 public:
  void attach(SERVICE_STATUS_HANDLE handle) {
    MutexLock lock(mu_);
    handle_ = handle;
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    setLocked(SERVICE_START_PENDING, 0);
    ticker_ = std::thread([this] { tick(); });
    ticker_.detach();  // lives as long as the process
  }

  // False when the service is stopping or stopped already.
  bool set(DWORD state, int exitStatus = 0) {
    MutexLock lock(mu_);
    if (handle_ == nullptr) return false;
    const DWORD now = status_.dwCurrentState;
    if (now == SERVICE_STOPPED || (now == SERVICE_STOP_PENDING && state != SERVICE_STOPPED)) {
      return false;
    }
    setLocked(state, exitStatus);
    return true;
  }

  void setStopHandler(std::function<void()> onStop) {
    MutexLock lock(mu_);
    onStop_ = std::move(onStop);
  }
  std::function<void()> stopHandler() {
    MutexLock lock(mu_);
    return onStop_;
  }

 private:
  void setLocked(DWORD state, int exitStatus) REQUIRES(mu_) {
    status_.dwCurrentState = state;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status_.dwControlsAccepted =
        state == SERVICE_RUNNING
            ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN
            : 0;
    status_.dwWin32ExitCode = exitStatus == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status_.dwServiceSpecificExitCode = static_cast<DWORD>(exitStatus);
    status_.dwCheckPoint = pending ? 1 : 0;
    status_.dwWaitHint = pending ? kPendingWaitHintMs : 0;
    (void)::SetServiceStatus(handle_, &status_);  // fails only on a bad handle or status
    changed_.notify_all();
  }

  void tick() {
    UniqueMutexLock lock(mu_);
    for (;;) {
      lock.waitFor(changed_, kCheckpointEvery);
      const DWORD state = status_.dwCurrentState;
      if (state == SERVICE_STOPPED) return;
      if (state != SERVICE_START_PENDING && state != SERVICE_STOP_PENDING) continue;
      ++status_.dwCheckPoint;
      (void)::SetServiceStatus(handle_, &status_);  // a lost checkpoint is sent again next second
    }
  }

  Mutex mu_;
  std::condition_variable changed_;
  SERVICE_STATUS_HANDLE handle_ GUARDED_BY(mu_) = nullptr;
  SERVICE_STATUS status_ GUARDED_BY(mu_){};
  std::function<void()> onStop_ GUARDED_BY(mu_);
  std::thread ticker_;
};

ServiceStatus& serviceStatus() {
  static ServiceStatus* status = new ServiceStatus();  // used until the process ends
  return *status;
}

std::function<void()>& serviceMainFunction() {
  static std::function<void()> main;
  return main;
}

HANDLE routerConnectedEvent = nullptr;  // set in serviceMain, before the agent runs

DWORD WINAPI onControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN: {
      if (!serviceStatus().set(SERVICE_STOP_PENDING)) return NO_ERROR;  // stopping already
      std::function<void()> onStop = serviceStatus().stopHandler();
      if (!onStop) {
        serviceStatus().set(SERVICE_STOPPED);
        ::ExitProcess(0);
      }
      // The manager's thread must return at once; the termination takes its time.
      std::thread(std::move(onStop)).detach();
      return NO_ERROR;
    }
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  SERVICE_STATUS_HANDLE handle =
      ::RegisterServiceCtrlHandlerExW(windows::kServiceNameW, onControl, nullptr);
  if (handle == nullptr) return;
  dispatched.store(true);
  serviceStatus().attach(handle);
  routerConnectedEvent = ::CreateEventW(
      nullptr, TRUE, FALSE, windows::routerConnectedEventName(::GetCurrentProcessId()).c_str());
  serviceMainFunction()();
  serviceStatus().set(SERVICE_STOPPED);
}

// Whether the parent process is the service manager (services.exe), which starts every service
// itself. False only when that is known: a process the manager did not start has nothing to
// dispatch, and Wine's dispatcher waits 10 s before it says so.
bool startedByServiceManager() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return true;  // unknown: the dispatcher tells
  auto find = [snapshot](auto matches) -> std::optional<PROCESSENTRY32W> {
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
         more = ::Process32NextW(snapshot, &entry)) {
      if (matches(entry)) return entry;
    }
    return std::nullopt;
  };
  const DWORD self = ::GetCurrentProcessId();
  std::optional<PROCESSENTRY32W> me =
      find([self](const PROCESSENTRY32W& e) { return e.th32ProcessID == self; });
  std::optional<PROCESSENTRY32W> parent;
  if (me) {
    const DWORD parentId = me->th32ParentProcessID;
    parent = find([parentId](const PROCESSENTRY32W& e) { return e.th32ProcessID == parentId; });
  }
  ::CloseHandle(snapshot);
  if (!me) return true;
  return parent && ::_wcsicmp(parent->szExeFile, L"services.exe") == 0;
}

}  // namespace

bool serviceDispatch(std::function<void()> main) {
  if (!startedByServiceManager()) return false;
  serviceMainFunction() = std::move(main);
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(windows::kServiceNameW), serviceMain},
                                  {nullptr, nullptr}};
  // Fails at once on Windows (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) in a process the manager
  // did not start.
  return ::StartServiceCtrlDispatcherW(table) != 0;
}

bool runningAsService() { return dispatched.load(); }

void setServiceStopHandler(std::function<void()> onStop) {
  serviceStatus().setStopHandler(std::move(onStop));
}

void reportServiceRunning() {
  if (runningAsService()) serviceStatus().set(SERVICE_RUNNING);
}

void reportServiceStopped(int status) {
  if (runningAsService()) serviceStatus().set(SERVICE_STOPPED, status);
}

void reportRouterConnected() {
  if (routerConnectedEvent != nullptr) ::SetEvent(routerConnectedEvent);
}

std::vector<std::pair<std::string, std::string>> serviceEnvironment() {
  std::vector<std::pair<std::string, std::string>> out;
  DWORD bytes = 0;
  const std::wstring key = windows::serviceKeyPath();
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Environment", RRF_RT_REG_MULTI_SZ, nullptr,
                     nullptr, &bytes) != ERROR_SUCCESS) {
    return out;
  }
  std::wstring data(bytes / sizeof(wchar_t) + 1, L'\0');
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Environment", RRF_RT_REG_MULTI_SZ, nullptr,
                     data.data(), &bytes) != ERROR_SUCCESS) {
    return out;
  }
  for (size_t at = 0; at < data.size() && data[at] != L'\0';) {
    const size_t end = data.find(L'\0', at);
    const std::wstring entry = data.substr(at, end - at);
    if (size_t eq = entry.find(L'='); eq != std::wstring::npos && eq > 0) {
      out.emplace_back(windows::narrow(entry.substr(0, eq)), windows::narrow(entry.substr(eq + 1)));
    }
    at = end + 1;
  }
  return out;
}

}  // namespace wdl::os
