// Sockets the agent opens are its own: neither the scripts it starts nor the program it hands over
// to at a self-upgrade may receive one (a listener inherited by the new program would hold its
// port, a connection would stay open after the agent let go of it). Files and pipes are opened so
// already; sockets that libraries open go through these.
#pragma once

#include <cstdint>

namespace wdl::os {

// A native socket: a descriptor on POSIX, a SOCKET on Windows. -1 (INVALID_SOCKET) is none.
using NativeSocket = std::intptr_t;

// A new socket that programs started later do not receive; -1 on failure (errno or
// WSAGetLastError() says why, as for the system's socket()).
NativeSocket openPrivateSocket(int family, int type, int protocol);

// Marks an open socket so that programs started later do not receive it. Call right after the
// library opened or accepted it; a socket whose flag cannot be set stays as it was.
void makeSocketPrivate(NativeSocket socket);

// Before a listener binds: makes the address it binds the agent's alone. POSIX sets SO_REUSEADDR,
// so that a restarted agent gets its port back while the connections of the last one linger;
// Windows, where SO_REUSEADDR would let any other socket bind the same port over a live listener,
// sets SO_EXCLUSIVEADDRUSE instead. 0, or the system's error code (errno, WSAGetLastError()).
int holdListenerAddress(NativeSocket socket);

}  // namespace wdl::os
