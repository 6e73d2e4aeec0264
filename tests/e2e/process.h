// A child process for end-to-end tests: started with a complete environment, its standard output
// and error captured in the background, waited for with time-outs, killed when dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace wdl::e2e {

using Env = std::map<std::string, std::string>;
using std::chrono::milliseconds;

class Process {
 public:
  // Starts argv[0] (a path; the search path is not consulted) with exactly `env` as environment,
  // in `cwd` (empty: the current directory). The child leads a process group of its own.
  static Result<std::unique_ptr<Process>> start(const std::vector<std::string>& argv,
                                                const Env& env, const std::string& cwd = "");

  // Kills the process group (SIGKILL) if it still runs, reaps it and joins the reader threads,
  // which wait at most 10 s more for the end of output that a process outside the group holds.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  // Everything the process has written so far.
  std::string out() const;
  std::string err() const;
  // True as soon as `needle` shows up on standard output or standard error; false after the
  // time-out, or once the process has ended and closed both streams without writing it.
  bool waitForOutput(const std::string& needle, milliseconds timeout);
  // The exit status (128 + signal number when a signal ended it), or nullopt after the time-out.
  // Returns only once both output streams are drained.
  std::optional<int> wait(milliseconds timeout);
  // Sends the signal to the process; no effect once it has been reaped.
  void signal(int sig);

 private:
  Process() = default;
  void readInto(int fd, std::string* sink);

  int pid_ = -1;
  int stopPipe_[2] = {-1, -1};  // a byte in it ends the readers
  mutable std::mutex mu_;  // guards out_, err_, openStreams_, status_
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  int openStreams_ = 2;
  std::optional<int> status_;
  std::thread outReader_;
  std::thread errReader_;
  std::thread reaper_;
};

struct RunResult {
  int exitStatus = -1;  // -1 when timed out
  std::string out;
  std::string err;
  bool timedOut = false;
};

// Runs the program to its end; kills it after the time-out.
RunResult runProcess(const std::vector<std::string>& argv, const Env& env,
                     milliseconds timeout = milliseconds(30000));

// A new, empty directory under $TMPDIR (or /tmp). The caller removes it.
std::string makeTempDir();

// The Linux wendrel binary: the build's own, or the one WDL_E2E_WENDREL names. agentPlatform()
// names the agent under test, which may be wendrel.exe.
std::string wendrelBin();

// The environment of the agent under test (agentPlatform().env): ProgramData and TEMP inside
// `root` (and on Linux TMPDIR), the stand-ins of tests/fixtures first on its search path, and
// nothing else.
Env agentEnv(const std::string& root);

}  // namespace wdl::e2e
