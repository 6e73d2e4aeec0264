#include "localapi/upgrade_routes.h"

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "base/prefix_writer.h"
#include "base/printf_format.h"
#include "base/thread_name.h"
#include "localapi/form_values.h"
#include "os/process.h"

namespace wdl::localapi {

namespace {

// The headers go in before reply() writes the status, and the line feed is added here because
// reply() sends the body as is.
void plainError(net::ResponseWriter& w, int status, const std::string& text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  reply(w, status, text + "\n");
}

// Why `path` cannot be the new executable, or nothing when it can.
std::optional<std::string> notAnExecutable(const std::string& path) {
  namespace fs = std::filesystem;
  if (!fs::path(path).is_absolute()) return "exec= must be an absolute path: " + path;
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (!fs::exists(st)) return "exec= does not exist: " + path;
  if (ec || !fs::is_regular_file(st)) return "exec= is not a regular file: " + path;
  if ((st.permissions() & fs::perms::owner_exec) == fs::perms::none)
    return "exec= is not executable: " + path;
  return std::nullopt;
}

// Runs the new executable in self-check mode and waits for it, at most `limit`.
Error runSelfCheck(const UpgradeDeps& deps, const std::string& path) {
  os::ProcessCommand command;
  command.program = path;
  command.args = {"-selfcheck"};
  command.env = os::processEnvironment();
  command.stdoutWriter = std::make_shared<prefixWriter>("SELFCHECK> ", deps.logEntry);
  command.stderrWriter = deps.stdErr;
  auto child = os::Process::start(std::move(command));
  if (!child.ok()) return child.error();
  struct {
    Mutex mu;
    std::condition_variable cv;
    bool done GUARDED_BY(mu) = false;
    bool timedOut GUARDED_BY(mu) = false;
  } check;
  std::thread watchdog([&] {
    setThreadName("wdl-upgrade-chk");
    UniqueMutexLock lock(check.mu);
    if (!lock.waitFor(check.cv, deps.selfCheckLimit,
                      [&]() REQUIRES(check.mu) { return check.done; })) {
      check.timedOut = true;
      (void)(*child)->kill();  // a kill that fails leaves the wait below to end it
    }
  });
  Error err = (*child)->wait();
  {
    MutexLock lock(check.mu);
    check.done = true;
  }
  check.cv.notify_all();
  watchdog.join();
  (*child)->waitOutput(std::chrono::seconds(5));
  bool timedOut;
  {
    MutexLock lock(check.mu);
    timedOut = check.timedOut;
  }
  if (timedOut) {
    return Error::New(printf_format::sprintf("self-check did not end within %ds, stopped",
                                             static_cast<int>(deps.selfCheckLimit.count() / 1000)));
  }
  return err;
}

void handleUpgradeRequest(const UpgradeDeps& deps, net::ResponseWriter& w, net::ServerRequest& r) {
  std::string path = formValue(r, "exec").value_or("");
  if (path.empty()) {
    logLine("  Exec parameter missing");
    return plainError(w, 400, "exec= missing");
  }
  Error err;
  if (std::optional<std::string> why = notAnExecutable(path)) {
    err = Error::New(*why);
  } else {
    err = runSelfCheck(deps, path);
  }
  if (err) {
    logf("  Self-upgrade failed in self-check: %s", err);
    return plainError(w, 500, printf_format::sprintf("Self-upgrade failed in self-check: %s", err));
  }
  logLine("  Self-upgrade self-check successful.");
  reply(w, 200, "Self-upgrade self-check successful.");
  (void)w.flush();  // a caller that has gone needs no answer
  if (deps.flushAuditEntries) deps.flushAuditEntries();
  std::thread([deps, path] {
    setThreadName("wdl-upgrade");
    (deps.clock ? *deps.clock : systemClock()).sleep(std::chrono::seconds(1));
    (deps.osExecSelf ? deps.osExecSelf : logNoSelfUpgrade)(path);
    logf("*** Continuing on (version %s)", deps.versionText);
  }).detach();
}

}  // namespace

void logNoSelfUpgrade(const std::string&) {
  logLine("Self-upgrade is not yet supported on Windows");
}

void addUpgradeRoutes(Router& router, UpgradeDeps deps) {
  auto shared = std::make_shared<const UpgradeDeps>(std::move(deps));
  router.keep(shared);
  router.add("/wdl/upgrade", {"POST"},
             [d = shared.get()](const RouteParams&, net::ResponseWriter& w, net::ServerRequest& r) {
               handleUpgradeRequest(*d, w, r);
             });
}

}  // namespace wdl::localapi
