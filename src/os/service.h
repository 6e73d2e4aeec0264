// The agent as a Windows service: running under the Service Control Manager and telling it how
// start-up and shutdown go, installing and removing the service "Wendrel", and restarting it, by
// itself or onto a new executable (a self-upgrade), through the service manager. On other systems
// the agent is no service of its own: the process is never dispatched and the operations fail
// with kServicesUnsupported.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace wdl::os {

inline constexpr char kServiceName[] = "Wendrel";
inline constexpr char kServicesUnsupported[] =
    "Windows services exist on Windows only; on this system let the init system (systemd) run "
    "wendrel";

// The first argument that makes the program the short-lived helper of a restart or an upgrade
// (runServiceHandover) instead of the agent.
inline constexpr char kServiceHandoverArg[] = "-service_handover";

// --- Running as the service ---

// When the service manager started this process: connects to it, reports START_PENDING and runs
// `serviceMain` on the service's thread; returns true once the service has stopped (the agent
// normally ends the process before). False at once when the process was started otherwise.
bool serviceDispatch(std::function<void()> serviceMain);
// True inside serviceMain and from then on.
bool runningAsService();
// `onStop` runs on the service manager's thread for STOP, SHUTDOWN and PRESHUTDOWN, after
// STOP_PENDING went out; it must only start the termination. Set before start-up may be stopped.
void setServiceStopHandler(std::function<void()> onStop);
// RUNNING: start-up has reached the main loop.
void reportServiceRunning();
// STOPPED with the exit status (0: no error, else a service-specific error). Called just before
// the process ends; nothing when not running as the service.
void reportServiceStopped(int status);
// The router connection is open (a self-upgrade's helper waits for this).
void reportRouterConnected();
// The NAME=value lines of the service's "Environment" registry value, which the service manager
// gives the process as its environment; the agent reads them too, in case it did not.
std::vector<std::pair<std::string, std::string>> serviceEnvironment();

// --- Installing ---

struct ServiceConfig {
  std::string executable;                                        // absolute path
  std::vector<std::string> arguments;                            // after the program's name
  std::vector<std::pair<std::string, std::string>> environment;  // NAME, value
};

// Registers the service, or updates it when it exists: automatic start (delayed), LocalSystem,
// restart after a failure (10 s, 30 s, 60 s), the environment readable by SYSTEM and
// Administrators only. Fails when the caller is not elevated. A setting the service manager does
// not know is left out with a line in `notes`.
Error installService(const ServiceConfig& config, std::vector<std::string>& notes);
// Stops the service (waiting for it) and removes it. Fails when the caller is not elevated.
Error uninstallService();

// --- Hand-overs through the service manager ---

// Starts the helper that starts the service again once this process has stopped; the caller then
// ends the process through its termination.
Error restartService();
// Puts `newExecutable` in place of the running executable (which becomes "<exe>.old") and starts
// the helper that restarts the service on it and puts the old one back (roll-back) when the new
// program has not reported RUNNING and connected to the router within 120 s (or the seconds of
// WDL_UPGRADE_LIMIT_SECONDS, os/service_handover.h). The caller then ends the process through its
// termination. On failure nothing has changed.
Error upgradeService(const std::string& newExecutable);
// The helper's main (args[1] is kServiceHandoverArg); returns its exit status.
int runServiceHandover(const std::vector<std::string>& args);
// The lines a roll-back left for the agent it started again, removed as they are read.
std::vector<std::string> takeRollBackNotes();

}  // namespace wdl::os
