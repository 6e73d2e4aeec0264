#include "os/socket_errors.h"

#include <winsock2.h>

#include "os/windows/windows_os.h"

namespace wdl::os {

namespace {

// Winsock's codes and the texts the POSIX build gives for the same failure.
struct SocketErrorText {
  int code;
  const char* text;
};
constexpr SocketErrorText kTexts[] = {
    {WSAEADDRINUSE, "address already in use"},
    {WSAEADDRNOTAVAIL, "cannot assign requested address"},
    {WSAECONNREFUSED, "connection refused"},
    {WSAECONNRESET, "connection reset by peer"},
    {WSAECONNABORTED, "software caused connection abort"},
    {WSAETIMEDOUT, "connection timed out"},
    {WSAEACCES, "permission denied"},
    {WSAENETUNREACH, "network is unreachable"},
    {WSAENETDOWN, "network is down"},
    {WSAEHOSTUNREACH, "no route to host"},
    {WSAEHOSTDOWN, "host is down"},
    {WSAEAFNOSUPPORT, "address family not supported by protocol"},
    {WSAEMFILE, "too many open files"},
    {WSAENOBUFS, "no buffer space available"},
    {WSAEINVAL, "invalid argument"},
    {WSAENOTCONN, "transport endpoint is not connected"},
    {WSAESHUTDOWN, "cannot send after transport endpoint shutdown"},
    {WSAEWOULDBLOCK, "resource temporarily unavailable"},
    {WSAEINPROGRESS, "operation now in progress"},
    {WSAEINTR, "interrupted system call"},
};

}  // namespace

std::string socketErrorText(int code) {
  for (const SocketErrorText& t : kTexts) {
    if (t.code == code) return t.text;
  }
  return windows::systemMessage(static_cast<DWORD>(code));
}

}  // namespace wdl::os
