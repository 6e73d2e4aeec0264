// The real wendrel binary against a fresh simulator playing the demo scenario: a test sets up
// faults or token modes on `sim`, starts the agent with startAgent() and reads back what the
// platform received. The metadata service is always the simulator's plain-HTTP port. The agent is
// the one agentPlatform() names (the Linux binary, or wendrel.exe under Wine): what a test gives
// the agent by path goes through agentPath(), and it ends the agent with terminateAgent().
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent_platform.h"
#include "process.h"
#include "sim_harness.h"
#include "support/files.h"

namespace wdl::e2e {

using wdl::testing::readFile;

inline constexpr char kClientId[] = "demo-instance-client";
inline constexpr char kClientSecret[] = "demo-secret-change-me";
inline constexpr char kAccount[] = "60073";
inline constexpr char kSelfHref[] = "/api/clouds/6/instances/DEMO0001";
inline constexpr char kMachineId[] = "i-0demo0001";  // the demo's metadata answer
// Generous: the machine may be busy; nothing here measures speed. Longer under Wine.
inline const std::chrono::milliseconds kAgentTimeout = agentPlatform().patience;

// The command line that starts the agent under test with these arguments.
inline std::vector<std::string> agentCommand(const std::vector<std::string>& args) {
  std::vector<std::string> argv = agentPlatform().command;
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The binary's full version text ("Wendrel 10.0.0 - <build time> - <commit>"), from -version.
inline const std::string& agentVersionText() {
  static const std::string text = [] {
    const AgentPlatform& platform = agentPlatform();
    RunResult r = runProcess(agentCommand({"-version"}),
                             platform.windows ? platform.env("/tmp") : Env{}, kAgentTimeout);
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }();
  return text;
}

// The dotted version number: the second word of the version text.
inline std::string agentShortVersion() {
  const std::string& text = agentVersionText();
  size_t start = text.find(' ') + 1;
  return text.substr(start, text.find(' ', start) - start);
}

// How often the needle occurs in the text.
inline size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The agent's log entry among the entries (the boot runlist has entries of its own); nullptr when
// it is not there yet.
inline const SimAuditEntry* logEntryOf(const std::vector<SimAuditEntry>& entries) {
  for (const SimAuditEntry& e : entries) {
    if (e.summary.rfind("Wendrel10 ", 0) == 0 && e.summary.find(" log pid ") != std::string::npos) {
      return &e;
    }
  }
  return nullptr;
}

// A fault that answers requests to `path` with the status and body, `times` times (0: always).
inline SimFault statusFault(std::string path, int status, std::string body = "", int times = 0) {
  SimFault f;
  f.path = std::move(path);
  f.status = status;
  f.body = std::move(body);
  f.times = times;
  return f;
}

// The Unix time now, in the simulator's request-time format.
inline double unixNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

class AgentSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = makeTempDir();
    ASSERT_FALSE(root_.empty());
    auto started = SimHarness::start(SimHarness::demoScenario());
    ASSERT_TRUE(started.ok()) << started.error().message();
    sim = std::move(started).value();
    env_ = agentEnv(root_);
    env_["SSL_CERT_FILE"] = agentPath(sim->caPath());
    env_["WDL_METADATA_ADDRESS"] = "http://" + sim->metadataHost();
  }

  void TearDown() override {
    agent.reset();
    sim.reset();
    // A child the agent started (the check script) may still be removing its own directory
    // under the root, so an entry can vanish during the walk: walk again until all is gone.
    std::error_code ec;
    for (int attempt = 0; attempt < 50 && std::filesystem::exists(root_, ec); attempt++)
      std::filesystem::remove_all(root_, ec);
  }

  // Starts the agent with the demo credentials on the command line, then `extra`.
  void startAgent(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args =
        agentCommand({"-client_id", kClientId, "-client_secret", kClientSecret, "-account",
                      kAccount, "-api_hostname", apiHost()});
    args.insert(args.end(), extra.begin(), extra.end());
    auto started = Process::start(args, env_, root_);
    ASSERT_TRUE(started.ok()) << started.error().message();
    agent = std::move(started).value();
  }

  // Starts the agent on a state file that says the instance is operational already, so it runs no
  // boot runlist and creates no audit entry besides its log.
  void startOperationalAgent(std::vector<std::string> extra = {}) {
    const std::string stateFile = root_ + "/operational-state.json";
    std::ofstream(stateFile) << "{\"client_id\":\"" << kClientId << "\",\"state\":1}\n";
    extra.insert(extra.begin(), {"-boot", agentPath(stateFile)});
    startAgent(extra);
  }

  // The platform's host as the agent is given it. Under Wine by name: curl's Schannel backend
  // matches certificates by DNS name only, not by address.
  std::string apiHost() const {
    return agentPlatform().windows ? "localhost:" + std::to_string(sim->httpsPort())
                                   : sim->apiHost();
  }

  // A path of this machine as the agent names it (Wine's drive Z: under Windows).
  static std::string agentPath(const std::string& linuxPath) {
    return agentPlatform().path(linuxPath);
  }

  // Asks the agent to end in order (SIGTERM, or Ctrl+C under Wine); kill()'s result.
  int terminateAgent() { return ::kill(agent->pid(), agentPlatform().terminationSignal); }

  // Waits for the text on the agent's standard output or error.
  ::testing::AssertionResult awaitOutput(const std::string& needle,
                                         std::chrono::milliseconds timeout = kAgentTimeout) {
    if (agent->waitForOutput(needle, timeout)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no \"" << needle << "\" from the agent; out:\n"
                                         << agent->out() << "\nerr:\n"
                                         << agent->err();
  }

  // The requests the simulator received whose path begins with the prefix.
  std::vector<SimRequest> received(const std::string& prefix) {
    auto list = sim->requests(prefix);
    EXPECT_TRUE(list.ok()) << list.error().message();
    return list.ok() ? *list : std::vector<SimRequest>{};
  }

  // The pauses between consecutive requests, in seconds.
  static std::vector<double> gaps(const std::vector<SimRequest>& requests) {
    std::vector<double> out;
    for (size_t i = 1; i < requests.size(); ++i) {
      out.push_back(requests[i].time - requests[i - 1].time);
    }
    return out;
  }

  // Checks the pauses between retries on the real clock against the back-off steps, in seconds.
  // A pause is timed from one attempt's start, and the platform sees each request only after its
  // connection and handshake, which a loaded machine can slow by much of a second: so each pause
  // may lie between 0.6 and 2 steps, plus half a second. That still tells a growing back-off from
  // a fixed one; the exact schedule is checked in virtual time.
  static void expectBackOffPauses(const std::vector<SimRequest>& requests,
                                  const std::vector<double>& steps) {
    std::vector<double> g = gaps(requests);
    ASSERT_EQ(g.size(), steps.size());
    for (size_t i = 0; i < g.size(); ++i) {
      EXPECT_GE(g[i], 0.6 * steps[i]) << "pause " << i;
      EXPECT_LT(g[i], 2 * steps[i] + 0.5) << "pause " << i;
    }
  }

  // The local interface's port and secret into port_ and secret_, from the secret file the
  // agent wrote ("PX_WDL_PORT=<port>\nPX_WDL_SECRET=<secret>\n"); false, and a test failure,
  // when the file has another shape.
  bool readLocalSecret() {
    const std::string text = readFile(root_ + "/ProgramData/Pallix/Wendrel/secret");
    const size_t nl = text.find('\n');
    if (text.starts_with("PX_WDL_PORT=") && nl != std::string::npos &&
        text.compare(nl + 1, 14, "PX_WDL_SECRET=") == 0 && text.ends_with("\n")) {
      port_ = text.substr(12, nl - 12);
      secret_ = text.substr(nl + 15, text.size() - nl - 16);
      return true;
    }
    ADD_FAILURE() << "unexpected secret file: " << text;
    return false;
  }

  std::string root_;
  std::string port_, secret_;  // of the local interface, once readLocalSecret() has read them
  Env env_;
  std::unique_ptr<SimHarness> sim;
  std::unique_ptr<Process> agent;
};

}  // namespace wdl::e2e
