// Socket failures read the same on both systems: each row is one failure, with its code on POSIX
// and on Windows, and the text both builds give.
#include "os/socket_errors.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#define WDL_CODE(posix, windows) windows
#else
#include <cerrno>
#define WDL_CODE(posix, windows) posix
#endif

namespace wdl::os {
namespace {

TEST(SocketErrorText, SameWordingOnBothSystems) {
  const std::pair<int, const char*> cases[] = {
      {WDL_CODE(EADDRINUSE, WSAEADDRINUSE), "address already in use"},
      {WDL_CODE(EADDRNOTAVAIL, WSAEADDRNOTAVAIL), "cannot assign requested address"},
      {WDL_CODE(ECONNREFUSED, WSAECONNREFUSED), "connection refused"},
      {WDL_CODE(ECONNRESET, WSAECONNRESET), "connection reset by peer"},
      {WDL_CODE(ECONNABORTED, WSAECONNABORTED), "software caused connection abort"},
      {WDL_CODE(ETIMEDOUT, WSAETIMEDOUT), "connection timed out"},
      {WDL_CODE(EACCES, WSAEACCES), "permission denied"},
      {WDL_CODE(ENETUNREACH, WSAENETUNREACH), "network is unreachable"},
      {WDL_CODE(EHOSTUNREACH, WSAEHOSTUNREACH), "no route to host"},
      {WDL_CODE(EAFNOSUPPORT, WSAEAFNOSUPPORT), "address family not supported by protocol"},
      {WDL_CODE(EMFILE, WSAEMFILE), "too many open files"},
      {WDL_CODE(ENOBUFS, WSAENOBUFS), "no buffer space available"},
      {WDL_CODE(ENOTCONN, WSAENOTCONN), "transport endpoint is not connected"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(socketErrorText(code), text) << code;
}

}  // namespace
}  // namespace wdl::os
