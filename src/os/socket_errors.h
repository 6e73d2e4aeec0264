// The text of a socket error code, worded the same on both systems: the C library's message on
// POSIX ("address already in use"), and on Windows, for the Winsock codes the agent can meet, the
// wording of their POSIX twins (the system's own message for any other code).
#pragma once

#include <string>

namespace wdl::os {

// `code`: errno on POSIX; WSAGetLastError() (or a Win32 error) on Windows.
std::string socketErrorText(int code);

}  // namespace wdl::os
