// -install_service and -uninstall_service: the service's registration with the Service Control
// Manager, and its environment in the registry, where only SYSTEM and Administrators may read it
// (it holds the client secret, which is never put on a command line).
// sddl.h needs the definitions of windows.h before it.
// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on
#include <winsvc.h>

#include <chrono>
#include <thread>

#include "os/service.h"
#include "os/windows/command_line.h"
#include "os/windows/service_names.h"
#include "os/windows/windows_os.h"

namespace wdl::os {

namespace {

constexpr wchar_t kDisplayName[] = L"Wendrel (Pallix agent)";
constexpr wchar_t kDescription[] =
    L"The Pallix management agent: runs the instance's runlists, reports its state and serves "
    L"local tools.";
// SYSTEM and Administrators, full control, nothing inherited from the Services key.
constexpr wchar_t kEnvironmentKeySddl[] = L"D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)";
constexpr auto kStopWait = std::chrono::seconds(180);

class ScopedService {
 public:
  explicit ScopedService(SC_HANDLE h = nullptr) : h_(h) {}
  ~ScopedService() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  ScopedService(const ScopedService&) = delete;
  ScopedService& operator=(const ScopedService&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

bool elevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool ok =
      ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) != 0;
  ::CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

Error notElevated(const char* what) {
  return Error::New(std::string(what) +
                    " needs an elevated prompt (Run as administrator): this one is not elevated");
}

Result<SC_HANDLE> openManager(DWORD access) {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, access);
  if (manager == nullptr) return windows::serviceError("OpenSCManager");
  return manager;
}

// One setting of the service; a service manager that does not know it (ERROR_INVALID_LEVEL, as
// Wine's) leaves a note instead of failing the install.
Error configure2(SC_HANDLE service, DWORD level, void* info, const char* what,
                 std::vector<std::string>& notes) {
  if (::ChangeServiceConfig2W(service, level, info)) return Error();
  const DWORD err = ::GetLastError();
  if (err != ERROR_INVALID_LEVEL) {
    return windows::serviceError(std::string("ChangeServiceConfig2 (") + what + ")", err);
  }
  notes.push_back(std::string("this service manager keeps no ") + what + " setting");
  return Error();
}

Error configure(SC_HANDLE service, std::vector<std::string>& notes) {
  SERVICE_DESCRIPTIONW description{const_cast<LPWSTR>(kDescription)};
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description)) {
    return windows::serviceError("ChangeServiceConfig2 (description)");
  }
  SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
  if (Error err = configure2(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed,
                             "delayed start", notes)) {
    return err;
  }
  SC_ACTION actions[] = {
      {SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 30000}, {SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 24 * 3600;  // a day without failure starts the count again
  failure.cActions = 3;
  failure.lpsaActions = actions;
  if (Error err = configure2(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure,
                             "restart-after-failure", notes)) {
    return err;
  }
  // A stop with an error status (a start-up that failed) counts as a failure too.
  SERVICE_FAILURE_ACTIONS_FLAG onErrors{TRUE};
  if (Error err = configure2(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onErrors,
                             "failure-on-error-exit", notes)) {
    return err;
  }
  // The termination flushes the audit entries, which may take minutes at shutdown.
  SERVICE_PRESHUTDOWN_INFO preshutdown{180000};
  return configure2(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown, "pre-shutdown time",
                    notes);
}

Error storeEnvironment(const std::vector<std::pair<std::string, std::string>>& environment) {
  HKEY key = nullptr;
  const std::wstring path = windows::serviceKeyPath();
  LSTATUS rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0,
                               KEY_SET_VALUE | WRITE_DAC | READ_CONTROL, &key);
  if (rc != ERROR_SUCCESS)
    return windows::serviceError("RegOpenKeyEx " + windows::narrow(path), rc);
  // The protection first, so the secret is never readable by others, not even for a moment.
  PSECURITY_DESCRIPTOR sd = nullptr;
  Error err;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kEnvironmentKeySddl, SDDL_REVISION_1,
                                                              &sd, nullptr)) {
    err = windows::serviceError("ConvertStringSecurityDescriptorToSecurityDescriptor");
  } else {
    rc = ::RegSetKeySecurity(key, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                             sd);
    ::LocalFree(sd);
    if (rc != ERROR_SUCCESS) err = windows::serviceError("RegSetKeySecurity", rc);
  }
  if (!err) {
    std::wstring block;
    for (const auto& [name, value] : environment) {
      block += windows::widen(name + "=" + value);
      block += L'\0';
    }
    block += L'\0';
    rc = ::RegSetValueExW(key, L"Environment", 0, REG_MULTI_SZ,
                          reinterpret_cast<const BYTE*>(block.data()),
                          static_cast<DWORD>(block.size() * sizeof(wchar_t)));
    SecureZeroMemory(block.data(), block.size() * sizeof(wchar_t));
    if (rc != ERROR_SUCCESS) err = windows::serviceError("RegSetValueEx Environment", rc);
  }
  ::RegCloseKey(key);
  return err;
}

// Asks the service to stop and waits until it has; nothing when it is not running.
Error stopAndWait(SC_HANDLE service) {
  SERVICE_STATUS status{};
  if (!::ControlService(service, SERVICE_CONTROL_STOP, &status)) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_SERVICE_NOT_ACTIVE) return windows::serviceError("ControlService stop", err);
    return Error();
  }
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!::QueryServiceStatus(service, &status)) return windows::serviceError("QueryServiceStatus");
    if (status.dwCurrentState == SERVICE_STOPPED) return Error();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return Error::New("the service did not stop within 180 s");
}

}  // namespace

Error installService(const ServiceConfig& config, std::vector<std::string>& notes) {
  if (!elevated()) return notElevated("-install_service");
  Result<SC_HANDLE> opened = openManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (!opened.ok()) return opened.error();
  ScopedService manager(*opened);
  std::vector<std::wstring> line = {windows::widen(config.executable)};
  for (const std::string& arg : config.arguments) line.push_back(windows::widen(arg));
  const std::wstring imagePath = windows::commandLine(line);
  ScopedService service(::OpenServiceW(manager.get(), windows::kServiceNameW,
                                       SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS));
  if (service) {
    if (!::ChangeServiceConfigW(service.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                SERVICE_ERROR_NORMAL, imagePath.c_str(), nullptr, nullptr, nullptr,
                                L"LocalSystem", L"", kDisplayName)) {
      return windows::serviceError("ChangeServiceConfig");
    }
  } else {
    const DWORD err = ::GetLastError();
    if (err != ERROR_SERVICE_DOES_NOT_EXIST) return windows::serviceError("OpenService", err);
    // Not started before its environment is in place.
    ScopedService created(::CreateServiceW(
        manager.get(), windows::kServiceNameW, kDisplayName,
        SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
        SERVICE_ERROR_NORMAL, imagePath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!created) return windows::serviceError("CreateService");
    if (Error err = configure(created.get(), notes)) return err;
    return storeEnvironment(config.environment);
  }
  if (Error err = configure(service.get(), notes)) return err;
  return storeEnvironment(config.environment);
}

Error uninstallService() {
  if (!elevated()) return notElevated("-uninstall_service");
  Result<SC_HANDLE> opened = openManager(SC_MANAGER_CONNECT);
  if (!opened.ok()) return opened.error();
  ScopedService manager(*opened);
  ScopedService service(::OpenServiceW(manager.get(), windows::kServiceNameW,
                                       SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_SERVICE_DOES_NOT_EXIST) return Error::New("no service Wendrel is installed");
    return windows::serviceError("OpenService", err);
  }
  if (Error err = stopAndWait(service.get())) return err;
  if (!::DeleteService(service.get())) return windows::serviceError("DeleteService");
  return Error();
}

}  // namespace wdl::os
