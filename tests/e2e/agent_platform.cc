#include "agent_platform.h"

#include <signal.h>
#include <stdlib.h>

namespace wdl::e2e {
namespace {

std::string environment(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

AgentPlatform linuxAgent() {
  AgentPlatform p;
  p.command = {wendrelBin()};
  p.binary = wendrelBin();
  p.standins = std::string(WDL_FIXTURES_DIR) + "/bin";
  p.terminationSignal = SIGTERM;
  return p;
}

AgentPlatform windowsAgent(const std::string& exe) {
  AgentPlatform p;
  p.windows = true;
  p.command = {environment("WDL_E2E_WINE"), exe};
  p.binary = p.path(exe);
  p.standins = environment("WDL_E2E_WINDOWS_FIXTURES");
  p.terminationSignal = SIGINT;
  p.patience = std::chrono::milliseconds(90000);
  return p;
}

}  // namespace

std::string AgentPlatform::path(const std::string& linuxPath) const {
  if (!windows) return linuxPath;
  std::string out = "Z:";
  for (char c : linuxPath) out += c == '/' ? '\\' : c;
  return out;
}

Env AgentPlatform::env(const std::string& root) const {
  if (!windows) {
    return {{"PATH", standins + ":/usr/local/bin:/usr/bin:/bin"},
            {"ProgramData", root + "/ProgramData"},
            {"TEMP", root + "/Temp"},
            {"TMPDIR", root},
            {"HOME", root}};
  }
  // Wine takes ProgramData, TEMP and TMP from the prefix's registry, which the Windows build's
  // prefix set-up points at WDL_ProgramData and WDL_TEMP (tests/windows/e2e_prefix.sh); WINEPATH
  // comes first on the Windows search path. Wine itself needs the Linux PATH, and TMPDIR as the
  // set-up had it: Debian's Wine finds the prefix's wineserver in a folder there, and one of its
  // own would start the prefix's services again and save its registry over the set-up's.
  Env env = {{"PATH", "/usr/bin:/bin"},
             {"WINEPREFIX", environment("WINEPREFIX")},
             {"WINEDEBUG", "-all"},
             {"WINEDLLOVERRIDES", "mscoree=d;mshtml=d"},
             {"WINEPATH", path(standins)},
             {"WDL_ProgramData", path(root + "/ProgramData")},
             {"WDL_TEMP", path(root + "/Temp")},
             {"HOME", root}};
  if (!environment("TMPDIR").empty()) env["TMPDIR"] = environment("TMPDIR");
  return env;
}

const AgentPlatform& agentPlatform() {
  static const AgentPlatform platform = [] {
    const std::string exe = environment("WDL_E2E_WINDOWS_AGENT");
    return exe.empty() ? linuxAgent() : windowsAgent(exe);
  }();
  return platform;
}

Env agentEnv(const std::string& root) { return agentPlatform().env(root); }

}  // namespace wdl::e2e
