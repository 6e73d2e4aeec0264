// The lifecycle's place in start-up: the runlist queues and runner, the state machine, the router
// request handlers and statistics, the termination handler, the boot runlist and the main loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "audit/daemon.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "core/paths.h"
#include "core/state.h"
#include "exec/cookbooks.h"
#include "exec/runlist.h"
#include "exec/thread_queues.h"
#include "lifecycle/keep_alive.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/platform_calls.h"
#include "lifecycle/router_handlers.h"
#include "lifecycle/self.h"
#include "lifecycle/stats.h"
#include "os/os.h"
#include "os/signals.h"
#include "pxclient/client.h"

namespace wdl::core {

// What the lifecycle and its runlists use of the agent. Every pointer is to a value that lives as
// long as the process.
struct LifecycleWiring {
  Clock* clock = nullptr;
  os::Os* os = nullptr;
  StateStore* state = nullptr;
  std::string stateFile;         // where the lifecycle saves the state (the -boot option)
  bool norr = false;             // -norr: no runlists
  const Paths* paths = nullptr;  // the attachment, cookbook and script spool directories
  const exec::DebugCookbookPath* debugCookbookPath = nullptr;
  lifecycle::Self* self = nullptr;
  lifecycle::PlatformCalls* calls = nullptr;
  std::shared_ptr<pxclient::Client> pallix;
  std::shared_ptr<audit::Daemon> ad;
  lifecycle::KeepAliveDaemon* keepAlive = nullptr;  // the decommission's death notice
  std::function<void()> stopMonitoring;             // at the end of the instance
  std::function<void()> osService;                  // the graceful restart's service restart
  Channel<bool>* finalStateReported = nullptr;
  Clock::WallTime startTime;                       // the statistics' "last reset time"
  pxclient::WSDispatch* routerHandlers = nullptr;  // gets the lifecycle's handlers
};

// What createLifecycle makes; the agent keeps it, at one place for the life of the process.
struct LifecycleParts {
  std::unique_ptr<lifecycle::Lifecycle> lifecycle;  // boot, decommission, termination
  std::unique_ptr<exec::RunlistRunner> runner;      // runs one runlist
  std::unique_ptr<exec::ThreadQueues> queues;       // runlists by thread
  std::unique_ptr<lifecycle::Stats> stats;          // statistics and ping
  lifecycle::RouterHandlerDeps routerDeps;          // what the router handlers reach
};

// The termination handler, once installed: the service's stop and a hand-over send into its
// queue.
struct Termination {
  std::unique_ptr<os::SignalNotifier> notifier;  // termination signals
  Mutex mu;
  std::shared_ptr<Channel<int>> signals GUARDED_BY(mu);  // the handler's queue
};

// Creates the runner, queues, lifecycle and statistics in `parts` and registers the router
// handlers. Before the router connection starts, after the platform calls exist.
void createLifecycle(const LifecycleWiring& wiring, LifecycleParts& parts);
// Step 23: the statistics worker in a thread of its own.
void startStatsWorker(lifecycle::Stats& stats);
// Step 25: from here on the termination signals end the agent in order.
void installTerminationHandler(lifecycle::Lifecycle& lifecycle, Termination& termination);
// Step 26: the boot runlist, or the final state again when it was reached before.
void runBootOrReportFinalState(StateStore& state, lifecycle::Lifecycle& lifecycle);
// Step 27: logs "Entering main loop" and lets a waiting graceful restart go on.
void enterMainLoop(Channel<bool>& finalStateReported);

}  // namespace wdl::core
