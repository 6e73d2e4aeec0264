#include "os/private_handles.h"

#include <windows.h>
#include <winsock2.h>

namespace wdl::os {

NativeSocket openPrivateSocket(int family, int type, int protocol) {
  SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? -1 : static_cast<NativeSocket>(s);
}

void makeSocketPrivate(NativeSocket socket) {
  const HANDLE handle = reinterpret_cast<HANDLE>(socket);
  (void)::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);  // fails only on a closed handle
}

int holdListenerAddress(NativeSocket socket) {
  const BOOL on = TRUE;
  return ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                      reinterpret_cast<const char*>(&on), sizeof on) == 0
             ? 0
             : ::WSAGetLastError();
}

}  // namespace wdl::os
