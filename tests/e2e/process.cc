/*
 * Runs a child process for a test with its output captured. start() forks the child and hands its
 * two output pipes to reader threads and its pid to a reaper thread. These fill the output
 * strings, the count of open streams and the exit status under one mutex, and signal a condition
 * variable on which waitForOutput() and wait() sleep. The destructor ends the child's group first
 * and then joins the three threads, which use the object through a raw pointer.
 */
#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wdl::e2e {
namespace {

std::string errnoText(const std::string& what) { return what + ": " + strerror(errno); }

}  // namespace

Result<std::unique_ptr<Process>> Process::start(const std::vector<std::string>& argv,
                                                const Env& env, const std::string& cwd) {
  if (argv.empty()) return Error::New("no program to start");
  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
  // execve takes null-ended arrays of char*. The pointers refer into argv and envStrings, so
  // neither may change between here and the fork.
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of any program started from here. The dup2 copies on
  // 1 and 2 lose the flag, so they alone stay open in the child.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return Error::New(errnoText("pipe"));
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return Error::New(errnoText("pipe"));
  }
  pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
    return Error::New(errnoText("fork"));
  }
  if (pid == 0) {
    setpgid(0, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, 0);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
      static const char msg[] = "process harness: chdir failed\n";
      (void)!write(2, msg, sizeof msg - 1);
      // _exit skips the exit handlers and buffered output that the child inherited from the test
      // program.
      _exit(127);
    }
    execve(args[0], args.data(), envp.data());
    static const char msg[] = "process harness: exec failed\n";
    (void)!write(2, msg, sizeof msg - 1);
    _exit(127);
  }
  setpgid(pid, pid);  // also here, so the group exists before start() returns
  // The parent's write ends must go, or the readers would never see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  if (pipe2(p->stopPipe_, O_CLOEXEC) != 0) p->stopPipe_[0] = p->stopPipe_[1] = -1;
  p->outReader_ = std::thread([raw = p.get(), fd = outPipe[0]] { raw->readInto(fd, &raw->out_); });
  p->errReader_ = std::thread([raw = p.get(), fd = errPipe[0]] { raw->readInto(fd, &raw->err_); });
  p->reaper_ = std::thread([raw = p.get(), pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by SIGTERM (15) is reported as 128 + 15 = 143.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::lock_guard lock(raw->mu_);
    raw->status_ = code;
    raw->changed_.notify_all();
  });
  return p;
}

void Process::readInto(int fd, std::string* sink) {
  char buf[4096];
  for (;;) {
    // Without a stop pipe only the first entry is polled, and the second one's revents stays 0.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(fds, stopPipe_[0] < 0 ? 1 : 2, -1) < 0 && errno == EINTR) continue;
    if (fds[1].revents != 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    sink->append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  --openStreams_;
  changed_.notify_all();
}

Process::~Process() {
  {
    std::lock_guard lock(mu_);
    // Kill the whole group: children of the process must not keep the pipes open.
    if (!status_) kill(-pid_, SIGKILL);
  }
  // Joined without holding mu_, which the reaper needs to store the status.
  reaper_.join();
  {
    // Open pipes after the leader's end mean that children of it still run in its group. One
    // that left the group can hold them for good (under Wine a stand-in the agent started, in a
    // group of its own): after a while the readers stop waiting for it.
    std::unique_lock lock(mu_);
    if (openStreams_ > 0) kill(-pid_, SIGKILL);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return openStreams_ == 0; }) &&
        stopPipe_[1] >= 0) {
      (void)!write(stopPipe_[1], "x", 1);
    }
  }
  outReader_.join();
  errReader_.join();
  for (int fd : stopPipe_) {
    if (fd >= 0) close(fd);
  }
}

std::string Process::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool Process::waitForOutput(const std::string& needle, milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The wait also ends when both streams close, so the needle is looked for once more to tell the
  // two cases apart.
  return changed_.wait_for(lock, timeout, [&] {
    return out_.find(needle) != std::string::npos || err_.find(needle) != std::string::npos ||
           openStreams_ == 0;
  }) && (out_.find(needle) != std::string::npos || err_.find(needle) != std::string::npos);
}

std::optional<int> Process::wait(milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The exit status alone is not enough: output may still sit in the pipes after the process has
  // ended.
  if (!changed_.wait_for(lock, timeout, [&] { return status_ && openStreams_ == 0; })) {
    return std::nullopt;
  }
  return status_;
}

void Process::signal(int sig) {
  std::lock_guard lock(mu_);
  if (!status_) kill(pid_, sig);
}

RunResult runProcess(const std::vector<std::string>& argv, const Env& env, milliseconds timeout) {
  RunResult result;
  auto started = Process::start(argv, env);
  if (!started.ok()) {
    // A failed start looks like exit status -1 with timedOut false and the reason in err.
    result.err = started.error().message();
    return result;
  }
  Process& p = **started;
  std::optional<int> status = p.wait(timeout);
  result.timedOut = !status;
  result.exitStatus = status.value_or(-1);
  result.out = p.out();
  // Output is copied before the return destroys the Process, which also kills a program that timed
  // out.
  result.err = p.err();
  return result;
}

std::string makeTempDir() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/wdl-e2e-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, null-ended buffer.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return "";
  return buf.data();
}

std::string wendrelBin() {
  // ./run test points the same tests at the release build's agent this way.
  const char* bin = getenv("WDL_E2E_WENDREL");
  return bin && *bin ? bin : WDL_WENDREL_BIN;
}

}  // namespace wdl::e2e
