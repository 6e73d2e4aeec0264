/*
 * Runs the `shutdown` program and turns its outcome into an Error. osShutdown puts the words from
 * shutdownArgs behind the program name; runCombined spawns it, collects what it prints until end
 * of file and only then reaps it. When it fails, the printed text goes into the message, and the
 * exit error stands in if nothing was printed.
 */
#include "os/shutdown.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace wdl::os {

namespace {

// Runs the program with both output streams into one pipe; returns the exit error ("" on
// success) and fills `output`.
std::string runCombined(const std::vector<std::string>& argv, std::string& output) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("pipe: ") + strerror(errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves close-on-exec off on descriptors 1 and 2, so these copies survive the exec while
  // the pipe's own descriptors close.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // Returns the error number instead of setting errno, hence strerror(rc) below.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return "fork/exec " + argv[0] + ": " + strerror(rc);
  }
  char buf[4096];
  // Draining comes before waitpid, since a child blocked on a full pipe would never exit. End of
  // file needs the parent's write end closed first.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status) == 0 ? "" : "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return std::string("signal: ") + strsignal(WTERMSIG(status));
  return "wait: unknown status";
}

}  // namespace

Error osShutdown(const std::string& kind) {
  std::vector<std::string> argv{"shutdown"};
  const std::vector<std::string> args = shutdownArgs(kind);
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  const std::string failure = runCombined(argv, output);
  if (failure.empty()) return Error();
  return Error::New("shutdown " + args[0] + " failed with: " + (output.empty() ? failure : output));
}

}  // namespace wdl::os
