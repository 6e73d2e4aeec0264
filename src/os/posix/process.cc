// Child processes on POSIX: posix_spawn (vfork-like, no copy of the agent's memory) with an
// explicit environment block, a process group of its own and two close-on-exec pipes drained by
// one poll loop.
#include "os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/printf_format.h"
#include "base/strings.h"

extern char** environ;

namespace wdl::os {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it holds a '/', else the first executable file of that name
// in the agent's PATH (an empty entry is the current directory).
Result<std::string> lookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = ::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  while (!program.empty() && start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (isExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return Error::New(
      printf_format::sprintf("exec: \"%s\": executable file not found in $PATH", program));
}

// RAII for the descriptors made before the child exists.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

bool makePipe(Fd& readEnd, Fd& writeEnd, int flags) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | flags) != 0) return false;
  readEnd.fd = fds[0];
  writeEnd.fd = fds[1];
  return true;
}

std::string signalName(int sig) {
  const char* text = ::strsignal(sig);
  std::string name = text ? text : printf_format::sprintf("signal %d", sig);
  if (!name.empty()) name[0] = lowerAscii(name[0]);
  return name;
}

// Reaps the child that has exited and tells how it ended.
ProcessState::Exit reap(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  ProcessState::Exit exit;
  if (r < 0) {
    exit.error = Error::New("wait: " + errnoText(errno));
  } else if (WIFEXITED(status)) {
    exit.code = WEXITSTATUS(status);
    if (exit.code != 0)
      exit.error = Error::New(printf_format::sprintf("exit status %d", exit.code));
  } else if (WIFSIGNALED(status)) {
    exit.error = Error::New("signal: " + signalName(WTERMSIG(status)));
  }
  return exit;
}

class PosixProcess : public Process {
 public:
  PosixProcess(pid_t pid, int outFd, int errFd, int wakeRead, int wakeWrite,
               std::shared_ptr<Writer> out, std::shared_ptr<Writer> err)
      : Process(pid), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {
    streams_[0] = {outFd, std::move(out)};
    streams_[1] = {errFd, std::move(err)};
    copier_ = std::thread([this] { copyOutput(); });
  }

  ~PosixProcess() override {
    const bool reaped = state_.withReaped([this](bool reaped) {
      if (!reaped) ::killpg(state_.pid(), SIGKILL);
      return reaped;
    });
    if (!reaped) (void)wait();  // only the reaping matters here
    waitOutput(kProcessDrainLimit);
    char byte = 1;
    (void)!::write(wakeWrite_, &byte, 1);  // a full pipe wakes the copier as well
    copier_.join();
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }

  Error wait() override {
    const pid_t pid = state_.pid();
    // Waits without reaping first, so terminate() and kill() never signal a pid that has been
    // reaped and handed to another process.
    return state_.wait(
        [pid] {
          siginfo_t info{};
          while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
          }
        },
        [pid] { return reap(pid); });
  }

  Error terminate() override { return signalGroup(SIGTERM); }
  Error kill() override { return signalGroup(SIGKILL); }

 private:
  struct Stream {
    int fd = -1;
    std::shared_ptr<Writer> writer;
  };

  Error signalGroup(int sig) {
    return state_.withReaped([this, sig](bool) {
      const int pid = state_.pid();
      if (::killpg(pid, sig) != 0 && errno != ESRCH)
        return Error::New(printf_format::sprintf("kill %d: %s", pid, errnoText(errno)));
      return Error();
    });
  }

  void copyOutput() {
    std::string name = printf_format::sprintf("wdl-proc-%d", state_.pid()).substr(0, 15);
    ::pthread_setname_np(::pthread_self(), name.c_str());
    std::unique_ptr<char[]> buf(new char[kChunk]);
    bool cancelled = false;
    while (!cancelled && (streams_[0].fd >= 0 || streams_[1].fd >= 0)) {
      pollfd fds[3] = {
          {streams_[0].fd, POLLIN, 0}, {streams_[1].fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents) cancelled = true;
      for (int i = 0; i < 2; i++) {
        if (!fds[i].revents) continue;
        ssize_t n = ::read(streams_[i].fd, buf.get(), kChunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          ::close(streams_[i].fd);
          streams_[i].fd = -1;
          continue;
        }
        deliver(streams_[i], std::string_view(buf.get(), size_t(n)));
      }
    }
    for (Stream& s : streams_) {
      if (s.fd >= 0) ::close(s.fd);
      s.fd = -1;
    }
    state_.finishOutput();
  }

  void deliver(Stream& stream, std::string_view data) {
    if (!stream.writer) return;
    if (Error e = stream.writer->write(data)) {
      stream.writer.reset();  // keep draining, so the child never blocks on a full pipe
      state_.recordOutputError(e);
    }
  }

  static constexpr size_t kChunk = 64 * 1024;

  const int wakeRead_;
  const int wakeWrite_;
  Stream streams_[2];  // owned by the copier thread
  std::thread copier_;
};

}  // namespace

Result<std::unique_ptr<Process>> Process::start(ProcessCommand command) {
  Result<std::string> path = lookPath(command.program);
  if (!path.ok()) return path.error();

  Fd outR, outW, errR, errW, wakeR, wakeW;
  if (!makePipe(outR, outW, 0) || !makePipe(errR, errW, 0) || !makePipe(wakeR, wakeW, O_NONBLOCK))
    return Error::New("pipe: " + errnoText(errno));
  // A larger pipe lets a chatty child run ahead of the copy; refused above the system's limit.
  (void)::fcntl(outR.fd, F_SETPIPE_SZ, 1 << 20);  // the default size works too

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outW.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, errW.fd, 2);
  // Our own descriptors are close-on-exec; this also keeps out those that libraries or the
  // agent's parent left inheritable.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!command.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child starts with no signal blocked and every signal at its default action, whatever the
  // agent's threads block or handle.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvText;
  argvText.reserve(command.args.size() + 1);
  argvText.push_back(command.program);
  argvText.insert(argvText.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv, envp;
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : command.env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // The spawn reports one errno for every step; a bad working directory gets its own text.
    struct stat st {};
    if (!command.dir.empty()) {
      int why = ::stat(command.dir.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
      if (why == 0 && ::access(command.dir.c_str(), X_OK) != 0) why = errno;
      if (why != 0)
        return Error::New(printf_format::sprintf("chdir %s: %s", command.dir, errnoText(why)));
    }
    return Error::New(printf_format::sprintf("fork/exec %s: %s", *path, errnoText(rc)));
  }
  outW.reset();
  errW.reset();
  return std::unique_ptr<Process>(
      new PosixProcess(pid, outR.release(), errR.release(), wakeR.release(), wakeW.release(),
                       std::move(command.stdoutWriter), std::move(command.stderrWriter)));
}

std::vector<std::string> processEnvironment() {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; e++) entries.emplace_back(*e);
  return entries;
}

}  // namespace wdl::os
