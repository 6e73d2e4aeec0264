#include "os/exec_self.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace wdl::os {

namespace {

// Marks every descriptor from 3 on close-on-exec. The agent opens its own so; libraries open
// some without (curl's wake-up socket pairs), and none of them may reach the new program.
void closeAllOnExec() {
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* dir = ::opendir("/proc/self/fd");  // kernels before 5.11
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (struct dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd < 3 || fd == own) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);  // open: cannot fail
  }
  ::closedir(dir);
}

}  // namespace

bool canExecSelf() { return true; }

Error execSelf(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  sigset_t none;
  sigemptyset(&none);
  (void)pthread_sigmask(SIG_SETMASK, &none, nullptr);  // fails only on a bad argument
  closeAllOnExec();
  ::execve(path.c_str(), argv.data(), environ);
  return Error::New("execve " + path + ": " + errnoText(errno));
}

}  // namespace wdl::os
