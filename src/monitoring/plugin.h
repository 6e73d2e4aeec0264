// A custom monitoring plugin: a long-running program, run under PowerShell like one of collectd's
// exec plugins, whose PUTVAL lines are queued for the daemon's next cycle. One record runs one
// process at a time; the daemon restarts it on the same record when it exits and replaces the
// record when the loop stops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "base/mutex.h"
#include "monitoring/plugin_output.h"

namespace wdl::monitoring {

// A started plugin process, as a plugin needs it. Thread-safe: wait() runs on the plugin's run
// task while terminate() comes from a stop task.
class PluginProcess {
 public:
  virtual ~PluginProcess() = default;
  virtual int pid() const = 0;
  // Waits for the end and for the last of its output; an exit status other than 0 is an error
  // ("exit status 3").
  virtual Error wait() = 0;
  // Ends the process and everything it started; `force` after a first request was ignored.
  virtual Error terminate(bool force) = 0;
};

// Starts `argv` with exactly the environment `env`, standard input empty, standard error
// discarded, standard output written to `out` as it arrives, in a process group of its own.
using PluginLauncher = std::function<Result<std::unique_ptr<PluginProcess>>(
    const std::vector<std::string>& argv, const std::vector<std::string>& env,
    std::shared_ptr<Writer> out)>;

// The launcher of this machine's platform layer.
PluginLauncher defaultPluginLauncher();

// The command line of a plugin: PowerShell calling the program with its arguments.
std::vector<std::string> getExecutableCmd(const std::string& path,
                                          const std::vector<std::string>& args);

class Plugin : public std::enable_shared_from_this<Plugin> {
 public:
  static std::shared_ptr<Plugin> NewPlugin(std::string name, std::string path,
                                           std::vector<std::string> args,
                                           std::chrono::seconds interval, bool debug,
                                           PluginLauncher launcher, Clock& clock = systemClock());

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  const std::vector<std::string>& args() const { return args_; }
  std::chrono::seconds interval() const { return interval_; }
  bool debug() const { return debug_; }

  // Starts the run task: one process to its end, then the exit signal is handed over.
  void start(std::vector<std::string> env);
  // Takes the exit signal without waiting: true once a run task has ended since the last take.
  bool takeExited();
  // Why the last run ended, if it failed to start or its wait failed; cleared by clearErr().
  Error err() EXCLUDES(errMu_);
  void clearErr() EXCLUDES(errMu_);
  // Asks a started process to end (in a task of its own; never waits); a record that never
  // started a process has nothing to stop.
  void stop() EXCLUDES(cmdMu_);
  // Agent shutdown: terminates a started process at once, without the grace period.
  Error terminateNow() EXCLUDES(cmdMu_);
  void drainTo(std::string& out) { output_->drainTo(out); }
  // Feeds the line parser as the output copy of the newest process does.
  void Write(std::string_view chunk) { output_->Write(chunk); }

  bool isStopping() const { return stopping_.load() == 1; }

 private:
  Plugin(std::string name, std::string path, std::vector<std::string> args,
         std::chrono::seconds interval, bool debug, PluginLauncher launcher, Clock& clock);
  void run(std::vector<std::string> env) EXCLUDES(cmdMu_, errMu_);
  void stopProcess(std::shared_ptr<PluginProcess> process);
  void setStopping() { stopping_.store(1); }

  // Constant after construction.
  const std::string name_;
  const std::string path_;
  const std::vector<std::string> args_;
  const std::chrono::seconds interval_;
  const bool debug_;
  const PluginLauncher launcher_;
  Clock& clock_;

  std::atomic<int32_t> stopping_{0};
  // Taken by run when the process has started and by the stops, so that a stop during a start
  // is never lost. Nothing that waits for a process or its output runs under it.
  Mutex cmdMu_;
  std::shared_ptr<PluginProcess> cmd_ GUARDED_BY(cmdMu_);  // stays set after the process ends
  Channel<int> exited_{0};  // handed over once each time a run task ends
  // The parser, fed by the output copy of the newest process only.
  const std::shared_ptr<PluginOutput> output_;

  Mutex errMu_;  // written by run before the hand-off, read after it
  Error err_ GUARDED_BY(errMu_);
};

}  // namespace wdl::monitoring
