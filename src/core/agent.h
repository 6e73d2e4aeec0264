// The agent's entry point and its process context: the values that exist once per process,
// created by start-up and handed to the components that need them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit_entry.h"
#include "audit/daemon.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/io.h"
#include "base/printf_format.h"
#include "core/docker_control.h"
#include "core/lifecycle_wiring.h"
#include "core/local_interface.h"
#include "core/metrova_state.h"
#include "core/options.h"
#include "core/paths.h"
#include "core/state.h"
#include "exec/cookbooks.h"
#include "lifecycle/establish.h"
#include "lifecycle/keep_alive.h"
#include "lifecycle/platform_calls.h"
#include "lifecycle/self.h"
#include "localapi/listener.h"
#include "localapi/router.h"
#include "localapi/wdl_handler.h"
#include "os/os.h"
#include "pxclient/client.h"
#include "tag/self_collection.h"

namespace wdl::core {

struct Agent {
  Agent(os::Os& os, std::shared_ptr<WriteCloser> console, std::shared_ptr<WriteCloser> errorConsole,
        Clock& clock = systemClock());

  // Collaborators, fixed at construction. The process exit goes through os.exit().
  os::Os& os;
  Clock& clock;
  std::shared_ptr<WriteCloser> console;       // standard output: version, the log copy
  std::shared_ptr<WriteCloser> errorConsole;  // standard error: the option parser's messages

  // Written by start-up only, read-only afterwards.
  std::vector<std::string> args;  // the command line, args[0] the program: a hand-over's too
  Options options;
  Paths paths;
  std::string wdVersion;                         // the dotted version number
  std::vector<std::string> environmentWarnings;  // to log once logging is up
  lifecycle::Self self;                          // the agent id; the instance resource once found
  StateStore state;
  std::unique_ptr<Channel<bool>> finalStateReported;  // capacity 1, created when state loads
  std::shared_ptr<audit::Daemon> ad;                  // meters every audit upload
  std::shared_ptr<audit::AuditEntry> logAuditEntry;   // the agent's log; null in self-check mode
  pxclient::WSDispatch routerHandlers;                // router requests by "Type Path"
  std::shared_ptr<pxclient::Client> pallix;           // the platform API client
  std::unique_ptr<lifecycle::PlatformCalls> calls;    // the lifecycle's platform calls
  lifecycle::EstablishDeps establish;                 // what finding and declaring self needs
  // What a re-establishment after a resurrection reports; ready before the router connects.
  std::unique_ptr<lifecycle::ReEstablishHooks> reEstablishHooks;
  tag::SelfCollection tags;   // the instance's tags, once self is known
  Clock::WallTime startTime;  // the statistics' "last reset time"
  LifecycleParts lifecycle;   // the lifecycle, the runlists, statistics, the router handlers
  // The end of the instance stops the monitoring daemon through this; empty (nothing to do)
  // until monitoring sets it.
  std::function<void()> stopMonitoring;
  Termination termination;  // the termination handler, once installed
  // Halvorn keep-alive calls and the death notice; created before the lifecycle, never null after.
  std::unique_ptr<lifecycle::KeepAliveDaemon> keepAlive;

  // The local interface. Subsystems set their route hooks in `wdl` before it starts.
  localapi::WdlDeps wdl;
  std::unique_ptr<StateSettings> settings;              // the local API's view of the state
  std::unique_ptr<localapi::Router> wdlRouter;          // outlives the listener
  // The listener, its secret and the proxy; shared with the hand-over, which stops it.
  std::shared_ptr<localapi::LocalListener> localListener;
  std::unique_ptr<StateMetrovaStore> metrovaStore;      // monitoring's view of the state
  std::unique_ptr<monitoring::MetrovaControl> metrova;  // monitoring and its endpoints
  DockerWiring docker;                                  // Docker tracking, once prepared
  exec::DebugCookbookPath debugCookbookPath;            // set through the local API, empty at start

  // Writes the message as one log line ("Self-check failed: " first in self-check mode) and ends
  // the process with status 1.
  template <class... Args>
  [[noreturn]] void fatalError(printf_format::FormatString<std::type_identity_t<Args>...> format,
                               const Args&... args) {
    fatalLine(printf_format::sprintf(format, args...));
  }
  [[noreturn]] void fatalLine(const std::string& message);
};

// Runs the local half of start-up on the arguments (args[0] is the program name). Returns the exit
// status when start-up ends early by design (version, usage, an option error); nullopt when the
// agent is up and its work goes on in background threads. Fatal errors end the process through
// os.exit().
std::optional<int> startAgent(Agent& agent, const std::vector<std::string>& args);

// The platform half of start-up, after startAgent: the API client and everything that talks to
// the platform.
void connectToPlatform(Agent& agent);

// The process entry: start-up, then blocks for ever. Returns the exit status for the paths that
// end start-up early.
int runAgent(int argc, char** argv);

}  // namespace wdl::core
