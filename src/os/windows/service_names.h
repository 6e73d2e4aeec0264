// Names the service's parts share: the service, its registry key, the files of a hand-over and
// the event a new program sets once it is connected to the router.
#pragma once

#include <windows.h>

#include <string>

#include "base/error.h"
#include "os/windows/windows_os.h"

namespace wdl::os::windows {

inline constexpr wchar_t kServiceNameW[] = L"Wendrel";

// Under HKEY_LOCAL_MACHINE.
inline std::wstring serviceKeyPath() {
  return std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\") + kServiceNameW;
}

// Set by the service process `pid` when its router connection opens.
inline std::wstring routerConnectedEventName(DWORD pid) {
  return L"Global\\WendrelRouterConnected-" + std::to_wstring(pid);
}

// Beside the executable: the previous one during an upgrade, and what a roll-back tells the
// program it starts again.
inline std::wstring previousExecutable(const std::wstring& exe) { return exe + L".old"; }
inline std::wstring rollBackNotes(const std::wstring& exe) { return exe + L".rollback"; }

// "<what>: <the system's message for err>".
inline Error serviceError(const std::string& what, DWORD err = ::GetLastError()) {
  return Error::New(what + ": " + systemMessage(err));
}

}  // namespace wdl::os::windows
