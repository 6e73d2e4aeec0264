// Child processes: scripts, plugins, the shutdown command, the self-check of a new executable.
//
// A child is started from a program and an argument list, never through a shell. It gets exactly
// the environment block it is given (the agent's own environment is not passed on implicitly), a
// working directory, standard input from the null device, and its standard output and standard
// error each copied into a Writer as the bytes arrive. It leads a process group of its own, so
// terminate() and kill() reach everything it started that stayed in that group. No descriptor of
// the agent leaks into a child: it holds only its standard input, output and error.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "os/process_state.h"

namespace wdl::os {

struct ProcessCommand {
  // A path, or a bare name looked up in the directories of the agent's own PATH (as a shell
  // would). The program also becomes the child's argv[0].
  std::string program;
  std::vector<std::string> args;  // argv[1..]
  // The complete environment of the child, each entry "NAME=value".
  std::vector<std::string> env;
  // Working directory; empty keeps the agent's.
  std::string dir;
  // Receive standard output and standard error; nullptr discards the stream. A writer is called
  // from the process's output thread only, one chunk at a time, so it needs no lock of its own
  // unless other threads write to it too. The same writer may be given for both.
  std::shared_ptr<Writer> stdoutWriter;
  std::shared_ptr<Writer> stderrWriter;
};

// A started child. Thread-safe: wait() may block in one thread while another calls terminate() or
// kill().
class Process {
 public:
  // Starts the child. Errors: `exec: "name": executable file not found in $PATH` for a bare name
  // not on the search path, "chdir <dir>: <message>" for a bad working directory, "fork/exec
  // <program>: <message>" for any other start failure. The output is copied by a thread named
  // "wdl-proc-<pid>" until both pipes reach end of file.
  static Result<std::unique_ptr<Process>> start(ProcessCommand command);

  // If the child has not been waited for, kills its group and reaps it. Then gives the output up to
  // the drain limit (below) to reach end of file and stops copying: a grandchild that escaped the
  // group and still holds the pipes cannot keep the agent waiting.
  virtual ~Process() = default;

  int pid() const { return state_.pid(); }

  // Blocks until the child has exited and reaps it. None for exit code 0, "exit status N" for a
  // non-zero code, "signal: <name>" ("signal: killed", "signal: terminated") when a signal ended
  // it. Later calls return the same result at once. Does not wait for the output copy.
  virtual Error wait() = 0;
  // The exit code after wait(); -1 when a signal ended the child or before wait().
  int exitCode() const { return state_.exitCode(); }

  // True once both pipes have reached end of file and every byte has been given to its writer.
  bool outputDone() const { return state_.outputDone(); }
  // Waits until outputDone(), at most `limit`; returns outputDone().
  bool waitOutput(std::chrono::milliseconds limit) { return state_.waitOutput(limit); }
  // The first error a writer returned; the copy goes on discarding that stream so the child never
  // blocks on a full pipe.
  Error outputError() const { return state_.outputError(); }

  // SIGTERM / SIGKILL to the child's process group (on Windows: the job of the child). Also works
  // after the child itself has exited while members of its group live on; a group that no longer
  // exists is no error.
  virtual Error terminate() = 0;
  virtual Error kill() = 0;

 protected:
  explicit Process(int pid) : state_(pid) {}

  // Each platform's class adds only its handles to this.
  ProcessState state_;
};

// The agent's own environment, each entry "NAME=value", in the system's order. Reading it while
// start-up sets a variable is not safe (see Os::setenv).
std::vector<std::string> processEnvironment();

// What the destructor waits for the output to reach end of file after the child has gone.
inline constexpr std::chrono::milliseconds kProcessDrainLimit{1000};

}  // namespace wdl::os
