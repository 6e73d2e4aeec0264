// The instance's lifecycle as the platform sees it: "booting" and the boot runlist (waiting for
// missing inputs), the final state operational or stranded, the decommission sequence, the
// operating-system shutdown, the termination handler that ends the process in order, and the
// graceful restart. Everything the machine or the platform does is reached through LifecycleDeps,
// so the schedules run in virtual time under test.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audit/audit_entry.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "exec/executable_bundle.h"
#include "exec/thread_queues.h"
#include "pxclient/instance.h"

namespace wdl::lifecycle {

// The lifecycle state (0 booting, 1 operational, 2 stranded) and the shutdown kind of the
// persisted record. Each accessor takes the state lock itself; save() writes the state file and
// REQUIRES that the lock is not held.
struct LifecycleStateAccess {
  std::function<int()> state;
  std::function<void(int)> setState;
  std::function<std::string()> shutdownKind;
  std::function<void(const std::string&)> setShutdownKind;
  std::function<void()> save;
};

struct LifecycleDeps {
  Clock* clock = nullptr;  // not null; every sleep and back-off goes through it
  std::string osType;      // "windows" runs the decommission runlist before the shutdown command
  LifecycleStateAccess state;
  // Platform calls: the boot or decommission runlist, a state record (kind may be empty), the
  // instance resource held since the last look-up, and a fresh look-up.
  std::function<Result<exec::ExecutableBundle>(const std::string& which)> fetchSpecialBundle;
  std::function<Error(const std::string& state, const std::string& kind)> reportState;
  std::function<std::optional<pxclient::Instance>()> heldSelf;
  std::function<Result<pxclient::Instance>()> lookupSelf;
  // Audit entries: a new one, and the process's one-time final flush.
  std::function<std::shared_ptr<audit::AuditEntry>(const std::string& summary)> newAuditEntry;
  std::function<void()> flushAuditEntries;
  // The runlist queues: enqueue a bundle, and the number of threads with queued runlists.
  std::function<std::shared_ptr<exec::ResultQueue>(exec::ExecutableBundle bundle, bool boot)>
      enqueueBundle;
  std::function<size_t()> queueCount;
  std::function<void()> keepAliveDecommission;  // empty: no keep-alive reporter
  std::function<void()> stopMonitoring;         // empty: no monitoring daemon
  // Ends the scripts still running when the agent stops; empty: none to end.
  std::function<void()> endScripts;
  std::function<Error(const std::string& kind)> osShutdown;  // the shutdown command
  std::function<void()> osService;                          // restart of the agent's service
  std::function<void(int status)> exit;                      // ends the process; may not return
  Channel<bool>* finalStateReported = nullptr;               // not null; filled once by start-up
};

// Attempts of each retried step.
inline constexpr int kBootingReportAttempts = 2;
inline constexpr int kBootAttempts = 15;
inline constexpr int kFinalStateAttempts = 200;
inline constexpr int kPullFinalStateAttempts = 3;
inline constexpr int kDecommissioningReportAttempts = 4;
inline constexpr int kDecommissionAttempts = 4;
inline constexpr int kRestartPasses = 720;
// How long missing inputs are waited for, and how often the waiting message is repeated.
inline constexpr std::chrono::seconds kMissingInputsLimit{2700};
inline constexpr std::chrono::seconds kMissingInputsStep{20};
inline constexpr std::chrono::seconds kWaitingMessageInterval{120};
// How long the termination handler waits for the router's reboot request.
inline constexpr std::chrono::seconds kRebootWait{40};

// The signals the termination handler acts on (the same numbers on every system).
inline constexpr int kSignalInterrupt = 2;
inline constexpr int kSignalBrokenPipe = 13;
inline constexpr int kSignalTerminate = 15;

class Lifecycle {
 public:
  explicit Lifecycle(LifecycleDeps deps);
  // Joins the tasks this object started (the termination handler needs its signal queue closed).
  ~Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Reports booting, runs the boot runlist, records and reports operational or stranded. Returns
  // when done, or at once (state saved, nothing reported) once a termination signal has come.
  void doBootBundle();
  // Reports operational, or stranded (preceded by booting when the platform's state names a
  // decommission). Retried; returns the last error.
  Error reportFinalState();
  // Corrects a local stranded state to operational when the platform says operational.
  void pullFinalState();
  // The decommission sequence; callers go through decommission(), which may be replaced.
  void doDecommissionBundle();
  // The shutdown command for the kind; a failure leaves an audit entry and the agent running.
  void doOSShutdown(const std::string& kind);

  // The process-wide replaceable values; they default to the two operations above.
  std::function<void()> decommission;
  std::function<void(const std::string& kind)> osShutdownOperation;

  // Starts the termination handler ("wdl-sigterm") on `signals` (capacity 1), into which the
  // platform layer delivers the termination, interrupt and broken-pipe signals. Closing the
  // queue ends the handler.
  void setupShutdownSignal(std::shared_ptr<Channel<int>> signals);
  // The restart of the agent's service once queues are empty; only the first call does anything.
  void gracefulRestart(const std::string& reason);

  // Takes the router's reboot request: waits until the termination handler takes the hand-off.
  // Returns false when the hand-off was closed (the object is going away).
  bool handOffReboot() { return rebootReceived_.send(true); }
  // True while a reboot request waits in handOffReboot.
  bool rebootRequestWaiting() const { return rebootReceived_.waitingSenders() > 0; }

  // The flags the runlist queues and runs read; set once, never cleared.
  const std::atomic<bool>& sigtermReceived() const { return sigtermReceived_; }
  bool skipDecommission() const { return skipDecommission_.load(); }

 private:
  Error bootAttempt(Error& bootResult);
  void handleTermination();
  void runDecommissionRunlist();

  LifecycleDeps deps_;
  std::atomic<bool> sigtermReceived_{false};
  std::atomic<bool> skipDecommission_{false};
  std::once_flag restartOnce_;
  Channel<bool> rebootReceived_{0};  // unbuffered: the reboot request waits until it is taken

  Mutex tasksMu_;
  std::vector<std::thread> tasks_ GUARDED_BY(tasksMu_);
  std::shared_ptr<Channel<int>> signals_;
  std::thread signalTask_;
};

// The names of the instantiations that are not ready, each with its missing inputs.
std::string waitingForInputsText(const exec::ExecutableInstantiation& instantiation);

}  // namespace wdl::lifecycle
