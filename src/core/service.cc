#include "core/service.h"

#include <chrono>
#include <future>
#include <thread>

#include "base/log.h"
#include "base/printf_format.h"
#include "base/thread_name.h"
#include "localapi/upgrade_routes.h"
#include "os/exec_self.h"
#include "os/service.h"
#include "os/signals.h"

namespace wdl::core {

namespace {

// How long a hand-over waits for the local interface's handlers before it goes on regardless.
constexpr std::chrono::seconds kListenerCloseWait{5};

// The process ends through the termination path started before; this thread has nothing left.
[[noreturn]] void waitForTheEnd() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// The console is the last place to report to.
void tell(Writer& console, const std::string& text) {
  (void)console.write(text);  // when it cannot be written, the exit status tells
}

// The options the service runs with besides the Pallix ones, which go into its environment.
std::vector<std::string> serviceArguments(const Options& o, const Paths& paths) {
  std::vector<std::string> args;
  auto text = [&](const char* name, const std::string& value, const std::string& fallback) {
    if (value != fallback) args.push_back(std::string("-") + name + "=" + value);
  };
  text("pidfile", o.pidfile, "");
  text("logfile", o.logfile, "");
  text("record", o.record, "");
  text("rootfs", o.rootfs, "");
  text("listen", o.listen, "127.0.0.1:0");
  text("boot", o.boot, paths.defaultStateFile);
  if (o.debug) args.push_back("-debug");
  if (o.norr) args.push_back("-norr");
  return args;
}

int installService(const ServiceCommandWiring& w) {
  Options options = *w.options;
  if (Error err = resolvePlatformOptions(options, *w.os)) {
    tell(*w.errorConsole, "-install_service: " + err.message() + "\n");
    return 1;
  }
  Result<std::string> exe = w.os->executablePath();
  if (!exe.ok()) {
    tell(*w.errorConsole, "-install_service: " + exe.error().message() + "\n");
    return 1;
  }
  os::ServiceConfig config;
  config.executable = *exe;
  config.arguments = serviceArguments(options, *w.paths);
  const std::pair<const char*, const std::string*> platform[] = {
      {"client_id", &options.clientId},       {"client_secret", &options.clientSecret},
      {"api_hostname", &options.apiHostname}, {"account", &options.account},
      {"no_proxy", &options.noProxy},         {"http_proxy", &options.httpProxy},
  };
  for (const auto& [name, value] : platform) {
    if (!value->empty()) config.environment.emplace_back(name, *value);
  }
  std::vector<std::string> notes;
  Error err = os::installService(config, notes);
  for (const std::string& note : notes) {
    tell(*w.errorConsole, "-install_service: note: " + note + "\n");
  }
  if (err) {
    tell(*w.errorConsole, "-install_service: " + err.message() + "\n");
    return 1;
  }
  tell(*w.console, printf_format::sprintf("Service %s installed: %s\n", os::kServiceName, *exe));
  return 0;
}

int uninstallService(const ServiceCommandWiring& w) {
  if (Error err = os::uninstallService()) {
    tell(*w.errorConsole, "-uninstall_service: " + err.message() + "\n");
    return 1;
  }
  tell(*w.console, printf_format::sprintf("Service %s removed\n", os::kServiceName));
  return 0;
}

// Closes the listener before the hand-over, so no request reaches a program that is going; a
// handler that does not end in time is cut off by the hand-over itself.
void closeLocalListener(const std::shared_ptr<localapi::LocalListener>& listener) {
  if (!listener) return;
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> done = closed->get_future();
  std::thread([listener, closed] {
    setThreadName("wdl-close-local");
    listener->stop();
    closed->set_value();
  }).detach();
  if (done.wait_for(kListenerCloseWait) == std::future_status::timeout) {
    logf("The local interface still has requests after %ds: handing over regardless",
         static_cast<int>(kListenerCloseWait.count()));
  }
}

}  // namespace

void ServiceOs::exit(int status) {
  os::reportServiceStopped(status);
  target().exit(status);
}

void prepareService(os::Os& os, Termination& termination) {
  if (!os::runningAsService()) return;
  os::setServiceStopHandler([&os, &termination] { requestTermination(os, termination); });
  // Before any thread reads the environment.
  for (const auto& [name, value] : os::serviceEnvironment()) {
    if (!os.getenv(name)) (void)os.setenv(name, value);  // fails only on a bad name
  }
}

std::optional<int> serviceCommand(const ServiceCommandWiring& w) {
  const Options& o = *w.options;
  if (o.installService && o.uninstallService) {
    tell(*w.errorConsole, "-install_service and -uninstall_service exclude each other\n");
    return 2;
  }
  if (o.installService) return installService(w);
  if (o.uninstallService) return uninstallService(w);
  return std::nullopt;
}

void requestTermination(os::Os& os, Termination& termination) {
  std::shared_ptr<Channel<int>> signals;
  {
    MutexLock lock(termination.mu);
    signals = termination.signals;
  }
  if (!signals) os.exit(0);
  (void)signals->trySend(os::kSigTerm);  // a full queue holds a termination already
}

void osService(os::Os& os, Termination& termination) {
  if (!os::runningAsService()) {
    logLine("osService is not yet supported on Windows");
    return;
  }
  if (Error err = os::restartService()) {
    logf("Restart through the service manager failed: %s", err);
    return;
  }
  logLine("The service manager starts wendrel again once it has stopped");
  requestTermination(os, termination);
  waitForTheEnd();
}

void osExecSelf(const HandOverWiring& w, const std::string& path) {
  if (os::canExecSelf()) {
    logf("Handing over to %s", path);
    closeLocalListener(w.localListener);
    std::vector<std::string> args = w.args;
    if (args.empty()) args.emplace_back();
    args[0] = path;
    Error err = os::execSelf(path, args);
    logf("Self-upgrade failed: %s; the local interface stays closed until wendrel restarts", err);
    return;
  }
  if (!os::runningAsService()) return localapi::logNoSelfUpgrade(path);
  if (Error err = os::upgradeService(path)) {
    logf("Self-upgrade failed: %s", err);
    return;
  }
  logf("Self-upgrade: %s is in place; the service manager starts it once wendrel has stopped",
       path);
  requestTermination(*w.os, *w.termination);
  waitForTheEnd();
}

}  // namespace wdl::core
