#include "os/private_handles.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

namespace wdl::os {

NativeSocket openPrivateSocket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

void makeSocketPrivate(NativeSocket socket) {
  const int fd = static_cast<int>(socket);
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
    (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);  // open: works
}

int holdListenerAddress(NativeSocket socket) {
  const int on = 1;
  return ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0
             ? 0
             : errno;
}

}  // namespace wdl::os
