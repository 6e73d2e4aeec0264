#include "monitoring/plugin.h"

#include <thread>
#include <utility>

#include "base/log.h"
#include "base/printf_format.h"
#include "base/thread_name.h"

namespace wdl::monitoring {

namespace {

// The path between single quotes in PowerShell's text, where a quote is written twice; a quote
// in the path then cannot end the literal and run the rest as commands.
std::string singleQuoted(const std::string& path) {
  std::string out;
  out.reserve(path.size() + 2);
  for (char c : path) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

}  // namespace

std::vector<std::string> getExecutableCmd(const std::string& path,
                                          const std::vector<std::string>& args) {
  std::vector<std::string> argv = {
      "powershell",
      "-NoLogo",
      "-NonInteractive",
      "-NoProfile",
      "-ExecutionPolicy",
      "unrestricted",
      "-InputFormat",
      "text",
      "-OutputFormat",
      "text",
      "-Command",
      printf_format::sprintf("$OutputEncoding = New-Object -typename System.Text.UTF8Encoding; "
                             "[Console]::OutputEncoding = $OutputEncoding; & '%s'",
                             singleQuoted(path))};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::shared_ptr<Plugin> Plugin::NewPlugin(std::string name, std::string path,
                                          std::vector<std::string> args,
                                          std::chrono::seconds interval, bool debug,
                                          PluginLauncher launcher, Clock& clock) {
  return std::shared_ptr<Plugin>(new Plugin(std::move(name), std::move(path), std::move(args),
                                            interval, debug, std::move(launcher), clock));
}

Plugin::Plugin(std::string name, std::string path, std::vector<std::string> args,
               std::chrono::seconds interval, bool debug, PluginLauncher launcher, Clock& clock)
    : name_(std::move(name)),
      path_(std::move(path)),
      args_(std::move(args)),
      interval_(interval),
      debug_(debug),
      launcher_(launcher ? std::move(launcher) : defaultPluginLauncher()),
      clock_(clock),
      output_(std::make_shared<PluginOutput>(name_, debug)) {}

void Plugin::start(std::vector<std::string> env) {
  std::thread([self = shared_from_this(), env = std::move(env)]() mutable {
    setThreadName("wdl-plugin-" + self->name_);
    self->run(std::move(env));
  }).detach();
}

void Plugin::run(std::vector<std::string> env) {
  // From here on the output copy of the previous process, if it is still running, reaches nobody.
  Result<std::unique_ptr<PluginProcess>> started =
      launcher_(getExecutableCmd(path_, args_), env, output_->attach());
  if (!started.ok()) {
    logf("Plugin %s: error starting: %s", name_, started.error());
    MutexLock lock(errMu_);
    err_ = started.error();
  } else {
    std::shared_ptr<PluginProcess> process(std::move(started).value());
    std::shared_ptr<PluginProcess> previous;
    bool stopped;
    {
      MutexLock lock(cmdMu_);
      previous = std::exchange(cmd_, process);
      stopped = isStopping();
    }
    logf("Plugin %s: started executable pid=%d", name_, process->pid());
    // Dropping the previous process waits for the end of its output copy, which must not hold up
    // a stop.
    previous.reset();
    // A stop that came while the process was being started found nothing to stop: end it here.
    if (stopped) {
      logf("Plugin %s: stopping executable pid=%d", name_, process->pid());
      if (Error err = process->terminate(true)) logf("Error killing plugin %s: %s", name_, err);
    }
    Error waited = process->wait();
    if (waited && !isStopping()) {
      logf("Plugin %s: error waiting: %s", name_, waited);
      MutexLock lock(errMu_);
      err_ = waited;
    }
  }
  // Closed when the record is dropped without anyone to take the signal.
  (void)exited_.send(1);  // false once closed: nobody takes the signal
}

bool Plugin::takeExited() { return exited_.tryReceive().has_value(); }

Error Plugin::err() {
  MutexLock lock(errMu_);
  return err_;
}

void Plugin::clearErr() {
  MutexLock lock(errMu_);
  err_ = Error();
}

void Plugin::stop() {
  // Nothing queued after a stop reaches anyone: an output copy blocked on a full queue gives up
  // first, so that whatever waits for it (a run task dropping a process) ends.
  output_->close();
  std::shared_ptr<PluginProcess> process;
  {
    MutexLock lock(cmdMu_);
    process = cmd_;
    setStopping();
  }
  if (!process) {
    logf("Plugin %s: executable not started, no need to stop", name_);
    // A run task whose start failed may still wait to hand over its exit signal; nobody will
    // take it now.
    exited_.close();
    return;
  }
  logf("Plugin %s: stopping executable pid=%d", name_, process->pid());
  std::thread([self = shared_from_this(), process] {
    setThreadName("wdl-plugin-stop");
    self->stopProcess(process);
  }).detach();
}

void Plugin::stopProcess(std::shared_ptr<PluginProcess> process) {
  if (Error err = process->terminate(false)) logf("Error killing plugin %s: %s", name_, err);
  if (exited_.receiveFor(clock_, interval_)) return;
  logf("Timeout waiting for plugin %s to exit; killing with SIGKILL", name_);
  if (Error err = process->terminate(true)) logf("Error killing plugin %s: %s", name_, err);
  (void)exited_.receive();  // the signal itself says nothing more
}

Error Plugin::terminateNow() {
  output_->close();  // as in stop()
  std::shared_ptr<PluginProcess> process;
  {
    MutexLock lock(cmdMu_);
    process = cmd_;
    setStopping();
  }
  exited_.close();  // the record leaves the daemon; its run task must not wait for a taker
  if (!process) return Error();
  return process->terminate(true);
}

}  // namespace wdl::monitoring
