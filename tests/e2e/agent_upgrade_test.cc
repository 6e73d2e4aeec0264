// Self-upgrade from outside: curl with the secret file posts the new executable's path; the agent
// runs it in self-check mode first, answers with the outcome and, after a success, hands its
// process over to the new program.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "agent_fixture.h"
#include "base/json.h"
#include "support/eventually.h"

namespace wdl::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The agent built with a version text of its own, as the new program.
constexpr char kNextBin[] = WDL_WENDREL_NEXT_BIN;
constexpr char kNextVersion[] = "Wendrel 10.0.0.1 - upgrade test - next";

std::string readLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// What the process's descriptors from 3 on lead to ("socket:[123]", "/tmp/x/log"...).
std::multiset<std::string> openDescriptors(int pid) {
  std::multiset<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (std::stoi(entry.path().filename().string()) < 3) continue;
    std::string target = readLink(entry.path().string());
    if (!target.empty()) out.insert(target);
  }
  return out;
}

class UpgradeTest : public AgentSimTest {
 protected:
  struct Reply {
    int status = 0;
    std::string contentType, body;
  };

  void startAndReadSecret() {
    startOperationalAgent({"-norr", "-logfile", agentPath(logPath())});
    ASSERT_TRUE(eventually(
        [&] { return readFile(logPath()).find("Entering main loop") != std::string::npos; },
        kAgentTimeout))
        << readFile(logPath()) << agent->err();
    ASSERT_TRUE(readLocalSecret());
  }
  std::string logPath() const { return root_ + "/wendrel.log"; }

  Reply request(const std::vector<std::string>& extra, const std::string& path) {
    std::vector<std::string> argv = {
        "/usr/bin/curl",           "-sS", "-o", "-", "-w", "\n%{content_type}\n%{http_code}", "-H",
        "X-WDL-Secret: " + secret_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://127.0.0.1:" + port_ + path);
    RunResult r = runProcess(argv, {{"PATH", "/usr/bin:/bin"}}, std::chrono::minutes(3));
    EXPECT_EQ(r.exitStatus, 0) << "curl is needed for this test (Debian package curl): " << r.err;
    size_t codeAt = r.out.rfind('\n');
    size_t typeAt = codeAt == std::string::npos ? codeAt : r.out.rfind('\n', codeAt - 1);
    if (typeAt == std::string::npos) return {};
    return {std::atoi(r.out.c_str() + codeAt + 1), r.out.substr(typeAt + 1, codeAt - typeAt - 1),
            r.out.substr(0, typeAt)};
  }
  Reply upgrade(const std::string& exec) {
    return request({"--data-urlencode", "exec=" + exec}, "/wdl/upgrade");
  }

  size_t routerConnections() {
    Result<SimRouter> router = sim->router();
    EXPECT_TRUE(router.ok()) << router.error().message();
    return router.ok() ? router->connections.size() : 0;
  }

  std::string runningFile() { return readLink("/proc/" + std::to_string(agent->pid()) + "/exe"); }
};

// On Windows the program that fails its self-check is the PowerShell stand-in, which says on its
// error output that it was given no command; there is no mode bit to lack, a file without a
// program's extension is no program.
TEST_F(UpgradeTest, RefusedNewProgramsChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(startAndReadSecret());
  ASSERT_TRUE(eventually([&] { return routerConnections() == 1; }, kAgentTimeout));
  const bool windows = agentPlatform().windows;
  const std::string bad = root_ + (windows ? "/bad-wendrel.exe" : "/bad-wendrel");
  if (windows) {
    std::filesystem::copy_file(agentPlatform().standins + "/powershell.exe", bad);
  } else {
    std::ofstream(bad) << "#!/bin/sh\necho \"checking $*\"\necho broken\nexit 2\n";
    ASSERT_EQ(::chmod(bad.c_str(), 0755), 0);
  }
  const std::string plain = root_ + "/plain-wendrel";
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  const std::string failed = "Self-upgrade failed in self-check: ";
  const std::string missing = agentPath(root_ + "/missing");
  struct Case {
    std::string exec, body;
  } cases[] = {
      {agentPath(bad), failed + (windows ? "exit status 64\n" : "exit status 2\n")},
      {missing, failed + "exec= does not exist: " + missing + "\n"},
      {agentPath(root_), failed + "exec= is not a regular file: " + agentPath(root_) + "\n"},
      {agentPath(plain), failed + "exec= is not executable: " + agentPath(plain) + "\n"},
  };
  for (const Case& c : cases) {
    Reply r = upgrade(c.exec);
    EXPECT_EQ(r.status, 500) << c.exec;
    EXPECT_EQ(r.contentType, "text/plain; charset=utf-8") << c.exec;
    EXPECT_EQ(r.body, c.body) << c.exec;
  }
  if (windows) {
    EXPECT_THAT(agent->err(), HasSubstr("powershell stand-in: no -Command given"));
  } else {
    EXPECT_THAT(readFile(logPath()), HasSubstr("SELFCHECK> checking -selfcheck"));
    EXPECT_THAT(readFile(logPath()), HasSubstr("SELFCHECK> broken"));
  }

  // Still the same program, on the same connection, after a while.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  if (!windows) {
    EXPECT_EQ(runningFile(), wendrelBin());
  }
  EXPECT_EQ(routerConnections(), 1u);
  EXPECT_THAT(readFile(logPath()), Not(HasSubstr("Handing over")));
  EXPECT_EQ(request({}, "/wdl/proc/version").body, agentShortVersion());
}

// Run from a console, wendrel.exe has no process to hand over to: after the new program's
// successful self-check it says so and goes on as it was. (On Linux the new program takes over,
// as the next test shows.)
TEST_F(UpgradeTest, FromAConsoleOnWindowsASuccessfulSelfCheckLeavesTheAgentRunning) {
  if (!agentPlatform().windows) GTEST_SKIP() << "Linux hands over: see the next test";
  ASSERT_NO_FATAL_FAILURE(startAndReadSecret());
  ASSERT_TRUE(eventually([&] { return routerConnections() == 1; }, kAgentTimeout));
  const std::string next = root_ + "/wendrel-next.exe";
  std::filesystem::copy_file(agentPlatform().command.back(), next);

  Reply r = upgrade(agentPath(next));
  ASSERT_EQ(r.status, 200) << r.body << readFile(logPath());
  EXPECT_EQ(r.body, "Self-upgrade self-check successful.");
  ASSERT_TRUE(eventually(
      [&] {
        return readFile(logPath()).find("*** Continuing on (version " + agentVersionText() + ")") !=
               std::string::npos;
      },
      kAgentTimeout))
      << readFile(logPath());
  const std::string log = readFile(logPath());
  EXPECT_THAT(log, HasSubstr("Self-upgrade is not yet supported on Windows\n"));
  EXPECT_THAT(log, Not(HasSubstr("Handing over")));
  // The self-check's connection came and went; the agent's own stays.
  ASSERT_TRUE(eventually([&] { return routerConnections() == 2; }, kAgentTimeout));
  Result<SimRouter> router = sim->router();
  ASSERT_TRUE(router.ok());
  EXPECT_TRUE(router->connections.front().open);
  EXPECT_EQ(request({}, "/wdl/proc/version").body, agentShortVersion());
  EXPECT_EQ(agent->wait(std::chrono::milliseconds(0)), std::nullopt) << "the agent ended";
}

TEST_F(UpgradeTest, NewProgramRunsInTheSameProcessAndConnectsAgain) {
  ASSERT_NO_FATAL_FAILURE(startAndReadSecret());
  ASSERT_TRUE(eventually([&] { return routerConnections() == 1; }));
  // A copy, as an operator would put the new program beside the old one.
  const std::string next = root_ + "/wendrel-next";
  std::filesystem::copy_file(kNextBin, next);
  const int pid = agent->pid();
  const std::multiset<std::string> before = openDescriptors(pid);

  Reply r = upgrade(next);
  ASSERT_EQ(r.status, 200) << r.body << readFile(logPath());
  EXPECT_EQ(r.body, "Self-upgrade self-check successful.");

  ASSERT_TRUE(eventually([&] { return runningFile() == next; })) << readFile(logPath());
  EXPECT_EQ(agent->pid(), pid);
  ASSERT_TRUE(eventually([&] {
    return occurrences(readFile(logPath()), "Entering main loop") == 2;
  })) << readFile(logPath());
  // The self-check's connection, then the new program's, which stays open.
  ASSERT_TRUE(eventually([&] { return routerConnections() == 3; }));
  Result<SimRouter> router = sim->router();
  ASSERT_TRUE(router.ok());
  EXPECT_TRUE(router->connections.back().open);
  const std::string log = readFile(logPath());
  EXPECT_THAT(log, HasSubstr("Handing over to " + next));
  EXPECT_THAT(agent->out(), HasSubstr(kNextVersion));
  EXPECT_THAT(log, Not(HasSubstr("not yet supported")));
  EXPECT_THAT(log, Not(HasSubstr("*** Continuing on")));

  ASSERT_TRUE(readLocalSecret());
  Reply version = request({}, "/wdl/proc/version");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, "10.0.0.1");
  Reply proc = request({}, "/wdl/proc");
  Result<Json> vars = parseJson(proc.body);
  ASSERT_TRUE(vars.ok()) << proc.body;
  EXPECT_EQ((*vars)["bin_path"], next);

  // Nothing the old program had open passed to the new one: its sockets and pipes are gone, and
  // the log file, which both open, is open once.
  const std::multiset<std::string> after = openDescriptors(pid);
  for (const std::string& target : after) {
    if (target.starts_with("socket:") || target.starts_with("pipe:")) {
      EXPECT_EQ(before.count(target), 0u) << target << " passed to the new program";
    }
  }
  EXPECT_EQ(after.count(logPath()), 1u);
}

}  // namespace
}  // namespace wdl::e2e
