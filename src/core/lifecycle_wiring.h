// The lifecycle's place in start-up: the runlist queues and runner, the state machine, the router
// request handlers and statistics, the termination handler, the boot runlist and the main loop.
#pragma once

#include "core/agent.h"

namespace wdl::core {

// Creates the runner, queues, lifecycle and statistics and registers the router handlers. Before
// the router connection starts, after the platform calls exist.
void createLifecycle(Agent& agent);
// Step 23: the statistics worker in a thread of its own.
void startStatsWorker(Agent& agent);
// Step 25: from here on the termination signals end the agent in order.
void installTerminationHandler(Agent& agent);
// Step 26: the boot runlist, or the final state again when it was reached before.
void runBootOrReportFinalState(Agent& agent);
// Step 27: logs "Entering main loop" and lets a waiting graceful restart go on.
void enterMainLoop(Agent& agent);

}  // namespace wdl::core
