// The new programs of a self-upgrade that pass its self-check (-selfcheck: exit status 0) and
// then fail as the service. Built twice:
// - WDL_ENDS_AT_ONCE: ends at once with status 3 and never connects to the service manager, as
//   an agent that cannot start does;
// - otherwise: reports RUNNING and takes STOP, but never connects to the router.
#include <windows.h>

#include <cstring>

namespace {

#ifndef WDL_ENDS_AT_ONCE
wchar_t serviceName[] = L"Wendrel";
SERVICE_STATUS_HANDLE handle;
HANDLE stopped;

void report(DWORD state) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  ::SetServiceStatus(handle, &status);
}

DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
  if (code == SERVICE_CONTROL_STOP) ::SetEvent(stopped);
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  stopped = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  handle = ::RegisterServiceCtrlHandlerExW(serviceName, control, nullptr);
  report(SERVICE_RUNNING);
  ::WaitForSingleObject(stopped, INFINITE);
  report(SERVICE_STOPPED);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "-selfcheck") == 0) return 0;
#ifdef WDL_ENDS_AT_ONCE
  return 3;
#else
  SERVICE_TABLE_ENTRYW table[] = {{serviceName, serviceMain}, {nullptr, nullptr}};
  return ::StartServiceCtrlDispatcherW(table) ? 0 : 1;
#endif
}
