// The agent under test and the rules of its system: the Linux `wendrel`, or `wendrel.exe` under
// Wine when the Windows build's test entries name it (WDL_E2E_WINDOWS_AGENT, with WDL_E2E_WINE
// and WDL_E2E_WINDOWS_FIXTURES, in the WINEPREFIX they prepared). The tests are the same for both;
// what differs is here: how the agent is started and stopped, the paths it is given, its
// environment, and how long a step may take.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "process.h"

namespace wdl::e2e {

struct AgentPlatform {
  bool windows = false;
  // What starts the agent, before its own arguments: {wendrel} or {wine64, wendrel.exe}.
  std::vector<std::string> command;
  // The binary as the agent itself names it (its own path on its system).
  std::string binary;
  // The folder of the stand-ins (powershell, shutdown) that come first on the agent's search
  // path, as this machine names it.
  std::string standins;
  // The signal that ends the agent in order: SIGTERM; under Wine SIGINT, which Wine raises as
  // Ctrl+C (it ends a Windows process on SIGTERM at once).
  int terminationSignal = 0;
  // The longest a step of a test may take: Wine's start of each process and its slower system
  // calls are given their time here, once, rather than in the tests.
  std::chrono::milliseconds patience{30000};

  // A path of the test machine as the agent names it: as it is on Linux, on Wine's drive Z:
  // (the host's root) with backslashes under Windows.
  std::string path(const std::string& linuxPath) const;
  // The environment of an agent whose ProgramData, TEMP and home are inside `root`, with the
  // stand-ins of tests/fixtures first on its search path, and nothing else.
  Env env(const std::string& root) const;
};

const AgentPlatform& agentPlatform();

}  // namespace wdl::e2e
