// The audit spool from outside: the agent is killed with SIGKILL while a boot script prints (and
// while an append waits for its answer), and the restarted agent delivers every line printed
// before the kill into the runlist's entry, once and in order; a spool whose disk is full holds
// up neither the script nor its entry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "agent_fixture.h"

namespace wdl::e2e {
namespace {

using namespace std::chrono_literals;

Json bootBundle(const std::string& text) {
  Json scrivlet = {{"json_class", "Pallix::ScrivletInstantiation"},
                   {"data",
                    {"ticker", text, Json::object(), Json::array(), "", 0, true, Json::object(),
                     Json::object(), "1"}}};
  return Json{{"json_class", "Pallix::ExecutableBundle"},
              {"data",
               {Json::array({scrivlet}),
                nullptr,
                0,
                nullptr,
                Json::array(),
                Json::array(),
                nullptr,
                {{"json_class", "Pallix::RunlistPolicy"}, {"data", {"", "boot", 0}}},
                nullptr}}};
}

Json tickerBundle() {
  // Each line goes to the output, then into a file that says what was printed.
  return bootBundle(
      "for i in $(seq 1 40); do echo \"tick $i\"; echo \"tick $i\" >> \"$TEMP/printed\"; "
      "sleep 0.5; done\n");
}

// The text of the first entry that holds `needle`; empty when none does (yet).
std::string entryWith(SimHarness& sim, const std::string& needle) {
  auto entries = sim.auditEntries();
  if (!entries.ok()) return std::string();
  for (const SimAuditEntry& e : *entries) {
    if (e.text.find(needle) != std::string::npos) return e.text;
  }
  return std::string();
}

// Whether every line of `printed` is in `got`, in order.
bool holdsInOrder(const std::string& got, const std::string& printed) {
  std::istringstream lines(printed);
  size_t at = 0;
  for (std::string line; std::getline(lines, line);) {
    size_t found = got.find(line + "\n", at);
    if (found == std::string::npos) return false;
    at = found + line.size() + 1;
  }
  return true;
}

// The text of every entry, in the platform's order.
std::vector<std::string> entryTexts(SimHarness& sim) {
  std::vector<std::string> texts;
  auto entries = sim.auditEntries();
  EXPECT_TRUE(entries.ok()) << entries.error().message();
  if (entries.ok()) {
    for (const SimAuditEntry& e : *entries) texts.push_back(e.text);
  }
  return texts;
}

// The processes of this machine that run the agent's binary with the environment of `root`: the
// Linux process of wendrel, or under Wine the one that runs wendrel.exe (Wine puts the Windows
// command line in its place, the environment stays).
std::vector<int> agentProcessesOf(const std::string& root) {
  const std::string binary =
      std::filesystem::path(agentPlatform().command.back()).filename().string();
  const std::string programData = agentPlatform().path(root + "/ProgramData");
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string argv0 = readFile((proc.path() / "cmdline").string());
    argv0 = argv0.substr(0, argv0.find('\0'));
    if (!argv0.ends_with(binary)) continue;
    if (readFile((proc.path() / "environ").string()).find(programData) == std::string::npos)
      continue;
    pids.push_back(std::stoi(name));
  }
  return pids;
}

void expectEachLineOnce(const std::string& got, const std::string& printed) {
  std::istringstream lines(printed);
  for (std::string line; std::getline(lines, line);) {
    const std::string needle = line + "\n";
    EXPECT_EQ(got.find(needle), got.rfind(needle)) << line << " arrived twice";
  }
}

class AgentAuditSpoolTest : public AgentSimTest {
 protected:
  // What the ticker has printed so far.
  std::string printedFile() const { return root_ + "/Temp/printed"; }

  // Kills the agent with SIGKILL and starts it again on the same state file; every line printed
  // before the kill reaches the entry of the killed run (the first one with a tick) once, in
  // order. The kill is abrupt on both systems: the agent's process is gone at once (under Wine
  // the Windows process too), and no stop's last upload reaches the platform.
  void killAndRestart(const std::string& stateFile) {
    const std::string printed = readFile(printedFile());
    std::this_thread::sleep_for(200ms);  // the agent reads the last line from the pipe
    ASSERT_EQ(agentProcessesOf(root_), std::vector<int>{agent->pid()});
    const std::vector<std::string> beforeKill = entryTexts(*sim);
    ASSERT_EQ(::kill(agent->pid(), SIGKILL), 0);
    EXPECT_EQ(agent->wait(kAgentTimeout), 128 + SIGKILL);
    EXPECT_EQ(agentProcessesOf(root_), std::vector<int>{});
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(entryTexts(*sim), beforeKill) << "the killed agent still uploaded text";
    std::filesystem::remove(printedFile());

    startAgent({"-boot", agentPath(stateFile)});
    ASSERT_TRUE(awaitOutput("from the audit spool")) << agent->out();
    std::string got;
    EXPECT_TRUE(eventually(
        [&] {
          got = entryWith(*sim, "tick 1\n");
          return holdsInOrder(got, printed);
        },
        kAgentTimeout))
        << "printed:\n"
        << printed << "\nentry:\n"
        << got << "\nagent:\n"
        << agent->out();
    expectEachLineOnce(got, printed);
  }
};

TEST_F(AgentAuditSpoolTest, LinesPrintedBeforeASigkillReachTheEntryOnceAfterTheRestart) {
  ASSERT_FALSE(sim->setBundles(Json{{"boot", tickerBundle()}}));
  const std::string stateFile = root_ + "/wdl-state.json";
  startAgent({"-boot", agentPath(stateFile)});
  ASSERT_TRUE(
      eventually([&] { return readFile(printedFile()).find("tick 24\n") != std::string::npos; },
                 kAgentTimeout))
      << agent->out();
  killAndRestart(stateFile);
}

// The platform takes an append in and the agent is killed before the answer comes: the restarted
// agent cannot know whether the text landed, and neither sends it twice nor leaves it out.
TEST_F(AgentAuditSpoolTest, ASigkillWhileAnAppendAwaitsItsAnswerNeitherDoublesNorLosesText) {
  ASSERT_FALSE(sim->setBundles(Json{{"boot", tickerBundle()}}));
  SimFault held;  // the endpoint takes the append in, and its answer waits
  held.path = "/api/audit_entries/";
  held.prefix = true;
  held.method = "POST";
  held.bodyContains = "tick+";  // the first append with script output (the create may hold some)
  held.delayMs = 60000;
  held.times = 1;
  Result<uint64_t> fault = sim->setFault(held);
  ASSERT_TRUE(fault.ok()) << fault.error().message();
  const std::string stateFile = root_ + "/wdl-state.json";
  startAgent({"-boot", agentPath(stateFile)});
  // The bucket's first slots may be gone by then: the append can wait for the next one (50 s).
  ASSERT_TRUE(eventually(
      [&] {
        Result<uint64_t> hits = sim->faultHits(*fault);
        return hits.ok() && *hits == 1;
      },
      75s))
      << agent->out();
  ASSERT_TRUE(eventually([&] { return entryWith(*sim, "tick 1\n") != ""; }))
      << "the held append did not reach the entry";
  std::this_thread::sleep_for(1s);  // a few more lines, in the spool only
  killAndRestart(stateFile);
}

// A spool on a full disk (a small tmpfs): the script runs to its end, its whole output reaches
// the runlist's entry from memory, and each entry that left the spool says so once in the log.
TEST_F(AgentAuditSpoolTest, AFullDiskHoldsUpNeitherTheScriptNorItsEntry) {
  const std::string spool = root_ + "/ProgramData/Pallix/Wendrel/audit-spool";
  std::filesystem::create_directories(spool);
  ASSERT_EQ(::mount("tmpfs", spool.c_str(), "tmpfs", 0, "size=32k,mode=0700"), 0)
      << "a tmpfs for the spool cannot be mounted (it needs root): " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{spool};
  // 200 lines of 300 bytes: more than the disk holds, in fewer writes than an entry queues.
  const std::string pad(262, '.');
  ASSERT_FALSE(sim->setBundles(Json{
      {"boot", bootBundle("i=1; while [ $i -le 200 ]; do echo \"line $i of a script that fills "
                          "the disk " +
                          pad + "\"; i=$((i + 1)); done; echo done > \"$TEMP/ran\"\n")}}));
  std::string want;
  for (int i = 1; i <= 200; ++i) {
    want += "line " + std::to_string(i) + " of a script that fills the disk " + pad + "\n";
  }
  startAgent({"-boot", agentPath(root_ + "/wdl-state.json")});
  ASSERT_TRUE(awaitOutput("Entering main loop"));
  EXPECT_EQ(readFile(root_ + "/Temp/ran"), "done\n");
  // A stop flushes what waits for the bucket's next slot.
  ASSERT_EQ(terminateAgent(), 0);
  agent->wait(kAgentTimeout);
  const std::string got = entryWith(*sim, "line 1 of");
  EXPECT_NE(got.find(want), std::string::npos) << "entry:\n" << got << "\nagent:\n" << agent->out();
  expectEachLineOnce(got, want);
  const std::string out = agent->out();
  std::vector<std::string> fallBacks;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("its text is kept in memory only, the spool refused it") != std::string::npos) {
      fallBacks.push_back(line);
    }
  }
  ASSERT_FALSE(fallBacks.empty()) << out;
  EXPECT_LE(fallBacks.size(), 2u) << out;  // the runlist's entry and the log's, once each
  if (fallBacks.size() == 2) {
    EXPECT_NE(fallBacks[0], fallBacks[1]);
  }
}

}  // namespace
}  // namespace wdl::e2e
