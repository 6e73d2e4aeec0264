#include "lifecycle/lifecycle.h"

#include <utility>

#include "base/backoff.h"
#include "base/errorf.h"
#include "base/log.h"
#include "base/printf_format.h"
#include "base/thread_name.h"

namespace wdl::lifecycle {

namespace {

constexpr int kStranded = 2;
constexpr int kOperational = 1;

// Matches any substring, so "decommission" is also found in a state such as "decommissioning".
bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

std::string waitingForInputsText(const exec::ExecutableInstantiation& instantiation) {
  return printf_format::sprintf(
      "Waiting for the following missing inputs which are used by '%s: %+v'", instantiation.Name(),
      instantiation.MissingInputsNames());
}

Lifecycle::Lifecycle(LifecycleDeps deps) : deps_(std::move(deps)) {
  decommission = [this] { doDecommissionBundle(); };
  osShutdownOperation = [this](const std::string& kind) { doOSShutdown(kind); };
}

Lifecycle::~Lifecycle() {
  rebootReceived_.close();
  if (signals_) signals_->close();
  if (signalTask_.joinable()) signalTask_.join();
  std::vector<std::thread> tasks;
  {
    MutexLock lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (std::thread& t : tasks) t.join();
}

// ---- Boot ----

void Lifecycle::doBootBundle() {
  Clock& clock = *deps_.clock;
  (void)withBackOff(clock, kBootingReportAttempts,  // a failed report has logged itself
                    [&] { return deps_.reportState("booting", ""); });

  Error bootResult;  // the last value any attempt put here
  auto attempt = [&] { return bootAttempt(bootResult); };
  (void)withBackOff(clock, kBootAttempts, attempt);  // the outcome that counts is bootResult

  if (sigtermReceived_.load()) {
    deps_.state.save();
    return;
  }
  deps_.state.setState(bootResult ? kStranded : kOperational);
  deps_.state.save();
  (void)reportFinalState();  // each failed report has logged itself
}

// One boot attempt: an error makes the back-off try again; outcomes that must not be retried
// (missing inputs after the limit, a failed script) end it without error.
Error Lifecycle::bootAttempt(Error& bootResult) {
  Clock& clock = *deps_.clock;
  std::shared_ptr<audit::AuditEntry> entry = deps_.newAuditEntry("Preparing boot bundle");

  // Used for the first fetch and for every poll below. A failure in either place ends the attempt
  // with an error, so the next attempt starts over with a new audit entry and a new waiting
  // period.
  auto fetch = [&]() -> std::optional<exec::ExecutableBundle> {
    Result<exec::ExecutableBundle> fetched = deps_.fetchSpecialBundle("boot");
    if (!fetched.ok()) {
      bootResult = fetched.error();
      entry->UpdateSummary("Error fetching boot bundle");
      logf("Error fetching boot bundle: %s", fetched.error());
      return std::nullopt;
    }
    bootResult = Error();
    return std::move(fetched.value());
  };

  std::optional<exec::ExecutableBundle> bundle = fetch();
  if (!bundle) return bootResult;

  const Clock::TimePoint start = clock.now();
  std::optional<Clock::TimePoint> lastMessage;
  Clock::Duration sleepLength{0};
  // The sleeps grow by 20 s: 20, 40, 60 and so on. The limit is tested only between sleeps, so the
  // wait can overrun it: after 15 sleeps 2400 s have passed, the 16th lasts 320 s, and the loop
  // ends at 2720 s plus the time spent fetching.
  while (bundle->hasMissingInputs() && clock.now() - start < kMissingInputsLimit) {
    const Clock::TimePoint now = clock.now();
    // The first pass has no earlier message and reports at once. With passes at 0, 20, 60, 120,
    // 200 and 300 s, messages come at 0, 120 and 300 s; later sleeps exceed the interval, so each
    // later pass reports.
    if (!lastMessage || now - *lastMessage >= kWaitingMessageInterval) {
      entry->UpdateSummary("Waiting for missing inputs");
      for (const exec::ExecutableInstantiation& ei : bundle->Executables) {
        if (!ei.Ready()) entry->WriteString(waitingForInputsText(ei));
      }
      logLine("Waiting for missing inputs");
      lastMessage = now;
    }
    sleepLength += kMissingInputsStep;
    clock.sleep(sleepLength);
    bundle = fetch();
    if (!bundle) return bootResult;
  }

  if (bundle->hasMissingInputs()) {
    entry->UpdateSummary("Failed to retrive missing inputs");
    bootResult = Errorf("Failed to retrieve missing inputs");
    return Error();
  }

  entry->UpdateSummary("Boot bundle ready");
  std::shared_ptr<exec::ResultQueue> results = deps_.enqueueBundle(std::move(*bundle), true);
  // Blocks until the runlist has finished. A queue that closes without a value counts as a failure
  // that is retried, not as success.
  std::optional<Error> result = results->receive();
  bootResult = result ? *result : Error::New("boot bundle result lost");
  // A script error is final: it stays in bootResult and strands the instance, but the scripts are
  // not run again. Other failures are returned, and the next attempt fetches a fresh bundle.
  if (!bootResult || bootResult.Is(exec::execBundleScriptError)) return Error();
  logf("Failure running boot bundle: %s", bootResult);
  return bootResult;
}

// ---- Final state ----

Error Lifecycle::reportFinalState() {
  // The local state is read again in each attempt, so a correction made by pullFinalState between
  // retries is what gets reported.
  return withBackOff(*deps_.clock, kFinalStateAttempts, [&]() -> Error {
    if (deps_.state.state() != kStranded) return deps_.reportState("operational", "");
    std::optional<pxclient::Instance> held = deps_.heldSelf();
    if (held && contains(held->State(), "decommission")) {
      // If this report fails, "stranded" is not sent; the next attempt begins again with
      // "booting", which keeps the order.
      if (Error err = deps_.reportState("booting", "")) return err;
    }
    return deps_.reportState("stranded", "");
  });
}

void Lifecycle::pullFinalState() {
  (void)withBackOff(*deps_.clock, kPullFinalStateAttempts, [&]() -> Error {  // logged at the fault
    Result<pxclient::Instance> instance = deps_.lookupSelf();
    if (!instance.ok()) return instance.error();
    if (contains(instance->State(), "operational") && deps_.state.state() == kStranded) {
      logLine("Instance thinks state is stranded, but dashboard returns state as operational.\n");
      logLine(
          "Assuming there was a manual force to operational event and setting instance state to "
          "operational\n");
      deps_.state.setState(kOperational);
      deps_.state.save();
    }
    return Error();
  });
}

// ---- Decommission ----

void Lifecycle::doDecommissionBundle() {
  pullFinalState();
  if (skipDecommission_.load()) {
    logLine("Skipping decommission");
    deps_.flushAuditEntries();
    return;
  }
  {
    MutexLock lock(tasksMu_);
    tasks_.emplace_back([this] {
      (void)withBackOff(*deps_.clock, kDecommissioningReportAttempts,  // logged at the fault
                        [&] { return deps_.reportState("decommissioning", ""); });
    });
  }
  runDecommissionRunlist();
  deps_.flushAuditEntries();
  if (deps_.keepAliveDecommission) deps_.keepAliveDecommission();

  const std::string kind = deps_.state.shutdownKind();
  if (kind.empty()) {
    logLine(
        "Not reporting state transition to decommissioned because we have no shutdown-kind to "
        "report");
    return;
  }
  if (Error err = deps_.reportState("decommissioned", kind)) {
    logf("State transition to decommissioned (kind=%s) failed: %s", kind, err);
  }
}

void Lifecycle::runDecommissionRunlist() {
  (void)withBackOff(*deps_.clock, kDecommissionAttempts, [&]() -> Error {  // logged at the fault
    Result<exec::ExecutableBundle> fetched = deps_.fetchSpecialBundle("decommission");
    if (!fetched.ok()) {
      logf("Error fetching decommission bundle: %s", fetched.error());
      return fetched.error();
    }
    exec::ExecutableBundle bundle = std::move(fetched.value());
    if (bundle.RunlistPolicy) {
      bundle.RunlistPolicy->Thread = "decommission";
    } else {
      bundle.RunlistPolicy = exec::RunlistPolicy{"decommission", "decommission", 5};
    }
    std::optional<Error> result = deps_.enqueueBundle(std::move(bundle), false)->receive();
    Error err = result ? *result : Error::New("decommission bundle result lost");
    if (err.Is(exec::execBundleScriptError)) {
      logf("Error running decommission bundle: %s", err);
      return Error();
    }
    if (err) logf("Failure running decommission bundle: %s", err);
    return err;
  });
}

// ---- Shutdown ----

void Lifecycle::doOSShutdown(const std::string& kind) {
  Error err = deps_.osShutdown(kind);
  if (!err) return;
  logf("Shutdown '%s' failed: %s", kind, err);
  std::shared_ptr<audit::AuditEntry> entry = deps_.newAuditEntry("Shutdown '" + kind + "' failed");
  entry->Printf("Shutdown '%s' failed: %s\n", kind, err);
  deps_.flushAuditEntries();
}

// ---- Termination ----

void Lifecycle::setupShutdownSignal(std::shared_ptr<Channel<int>> signals) {
  signals_ = std::move(signals);
  signalTask_ = std::thread([this, signals = signals_] {
    setThreadName("wdl-sigterm");
    while (std::optional<int> sig = signals->receive()) {
      switch (*sig) {
        case kSignalTerminate:
        case kSignalInterrupt:
          handleTermination();
          break;
        case kSignalBrokenPipe: {
          MutexLock lock(tasksMu_);
          tasks_.emplace_back([this] {
            gracefulRestart("Received a SIGPIPE from systemd (journalctl restart)");
          });
          break;
        }
        default:
          break;
      }
    }
  });
}

void Lifecycle::handleTermination() {
  sigtermReceived_.store(true);
  logLine("Received SIGTERM signal, starting to shut down");
  deps_.state.save();

  if (deps_.state.state() == 0) {
    logLine(
        "Skipping running decommission scripts, as we didn't reach an operational or stranded "
        "state.");
  } else if (deps_.osType == "windows") {
    if (deps_.state.shutdownKind().empty()) {
      logLine("Windows shutdown done outside of Pallix - skipping decommission scripts.");
    }
    logLine("Windows shutdown in progress");
  } else {
    decommission();
  }

  // Scripts still running would outlive the agent; their entries say so before the flush.
  if (deps_.endScripts) deps_.endScripts();
  if (deps_.stopMonitoring) deps_.stopMonitoring();
  deps_.flushAuditEntries();
  if (deps_.state.shutdownKind() == "reboot") {
    (void)rebootReceived_.receiveFor(*deps_.clock, kRebootWait);  // taken or timed out: exit
  }
  deps_.exit(0);
}

// ---- Graceful restart ----

void Lifecycle::gracefulRestart(const std::string& reason) {
  bool first = false;
  std::call_once(restartOnce_, [&] { first = true; });
  if (!first) return;

  skipDecommission_.store(true);
  logf("%s. Restart of wendrel is required.\n", reason);
  logLine("Set to skip decommission bundle on next restart");
  Clock& clock = *deps_.clock;
  clock.sleep(std::chrono::seconds(1));
  (void)deps_.finalStateReported->receive();  // the value or the close: both mean "go on"

  for (int pass = 0; pass < kRestartPasses; ++pass) {
    if (deps_.queueCount() > 0) {
      clock.sleep(std::chrono::seconds(5));
      continue;
    }
    logLine("Restarting wendrel service");
    deps_.flushAuditEntries();
    deps_.osService();
  }
  logLine("*** Error reached on waiting for empty queues - please restart wendrel service manually");
  deps_.flushAuditEntries();
}

}  // namespace wdl::lifecycle
