// Boot runlists of real scripts, run by the real binary under the powershell stand-in against the
// simulator: the audit text and summaries users read, the state file and the states the platform
// receives, inputs that become ready while the agent waits, and SIGTERM in the middle of a script.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <set>

#include "agent_fixture.h"
#include "support/ustar.h"

namespace wdl::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

Json scrivlet(const std::string& name, const std::string& text, const std::string& version) {
  return Json{{"json_class", "Pallix::ScrivletInstantiation"},
              {"data",
               {name, text, Json::object(), Json::array(), "", 0, true, Json::object(),
                Json::object(), version}}};
}

Json scrivletWithAttachment(const std::string& name, const std::string& text, const std::string& url,
                            const std::string& fileName, const std::string& etag) {
  Json s = scrivlet(name, text, "1");
  s["data"][3] = Json::array(
      {{{"json_class", "Pallix::ScrivletAttachment"}, {"data", {url, fileName, etag, "", ""}}}});
  return s;
}

Json recipe(const std::string& name) {
  return Json{{"json_class", "Pallix::RecipeInstantiation"},
              {"data", {name, Json::object(), 0, true, nullptr, Json::object()}}};
}

// One sequence of one cookbook, fetched with the download token "<id>?<query>".
Json cookbookSequence(const std::string& token, const std::string& name) {
  Json cookbook{{"json_class", "Pallix::Cookbook"}, {"data", {token, "", name}}};
  Json position{{"json_class", "Pallix::CookbookPosition"}, {"data", {"", std::move(cookbook)}}};
  return Json{{"json_class", "Pallix::CookbookSequence"},
              {"data", {Json::array({"."}), Json::array({std::move(position)}), ""}}};
}

Json bootBundle(Json executables, Json cookbooks = Json::array(), Json deponaServers = Json::array()) {
  return Json{{"json_class", "Pallix::ExecutableBundle"},
              {"data",
               {std::move(executables), nullptr, 0, nullptr, std::move(cookbooks),
                std::move(deponaServers), nullptr,
                {{"json_class", "Pallix::RunlistPolicy"}, {"data", {"", "boot", 0}}}, nullptr}}};
}

class AgentRunlistTest : public AgentSimTest {
 protected:
  void SetUp() override {
    AgentSimTest::SetUp();
    stateFile = root_ + "/wdl-state.json";
  }

  void start() { startAgent({"-boot", agentPath(stateFile)}); }

  // The audit requests are paced (one slot every 50 s after the first six); the flush of an
  // orderly end sends what is left at once. So the entries are read after a SIGTERM.
  void stop() {
    ASSERT_EQ(terminateAgent(), 0);
    ASSERT_EQ(agent->wait(kAgentTimeout), 0) << agent->out();
  }

  std::vector<std::string> statesSoFar() {
    std::vector<std::string> out;
    auto list = sim->states();
    if (list.ok()) {
      for (const SimStateRecord& r : *list) out.push_back(r.state);
    }
    return out;
  }

  // The runlist's entry once its summary begins with `prefix`.
  SimAuditEntry awaitEntry(const std::string& prefix) {
    SimAuditEntry found;
    EXPECT_TRUE(eventually(
        [&] {
          auto entries = sim->auditEntries();
          if (!entries.ok()) return false;
          for (const SimAuditEntry& e : *entries) {
            if (e.summary.rfind(prefix, 0) == 0) {
              found = e;
              return true;
            }
          }
          return false;
        },
        kAgentTimeout))
        << "no entry with summary " << prefix << "; out:\n"
        << agent->out() << [&] {
             std::string all;
             auto entries = sim->auditEntries();
             if (!entries.ok()) return "entries: " + entries.error().message();
             for (const SimAuditEntry& e : *entries) all += "\n[" + e.summary + "]\n" + e.text;
             return all;
           }();
    return found;
  }

  // Each needle is found after the one before it.
  static ::testing::AssertionResult inOrder(const std::string& text,
                                            const std::vector<std::string>& needles) {
    size_t at = 0;
    for (const std::string& n : needles) {
      size_t found = text.find(n, at);
      if (found == std::string::npos) {
        return ::testing::AssertionFailure() << "\"" << n << "\" not found in order in:\n" << text;
      }
      at = found + n.size();
    }
    return ::testing::AssertionSuccess();
  }

  std::string stateFile;
};

TEST_F(AgentRunlistTest, TwoScrivletsRunInOrderAndTheInstanceBecomesOperational) {
  ASSERT_FALSE(sim->setBundles(Json{{"boot", bootBundle({scrivlet("a", "echo out-a\n", "1"),
                                                         scrivlet("b", "echo err-b >&2\n", "2")})}}));
  start();
  ASSERT_TRUE(awaitOutput("Entering main loop"));
  stop();
  SimAuditEntry entry = awaitEntry("Completed: ");
  EXPECT_EQ(entry.summary, "Completed: a 1, b 2");
  const std::string stars(80, '*');
  EXPECT_TRUE(inOrder(entry.text,
                      {stars + "\n*PX> Starting runlist 'boot' with 2 executables on thread 'boot' ***\n",
                       stars + "\n*PX> Scrivlet: 'a 1' ***\n", "*PX> Starting at ", "out-a\n",
                       "*PX> Status: OK\n*PX> Duration: ", " seconds\n",
                       stars + "\n*PX> Scrivlet: 'b 2' ***\n", "*PX> Starting at ",
                       "STDERR> err-b\n", "*PX> Status: OK\n*PX> Duration: "}));
  EXPECT_THAT(readFile(stateFile), HasSubstr("\"state\":1"));
  EXPECT_THAT(statesSoFar(), ElementsAre("booting", "operational"));
}

TEST_F(AgentRunlistTest, AFailingSecondScriptStrandsTheInstanceAndTheThirdNeverRuns) {
  ASSERT_FALSE(sim->setBundles(Json{
      {"boot", bootBundle({scrivlet("a", "echo first\n", "1"), scrivlet("b", "exit 3\n", "1"),
                           scrivlet("c", "echo never-run\n", "1")})}}));
  start();
  ASSERT_TRUE(awaitOutput("Entering main loop"));
  stop();
  SimAuditEntry entry = awaitEntry("Stranded: ");
  EXPECT_EQ(entry.summary, "Stranded: a 1, b 1, ");
  EXPECT_THAT(entry.text, ::testing::EndsWith("*PX> Status: FAILED with exit status 3\n"
                                              "*PX> Server entered stranded state"));
  EXPECT_THAT(entry.text, Not(HasSubstr("never-run")));
  EXPECT_THAT(readFile(stateFile), HasSubstr("\"state\":2"));
  EXPECT_THAT(statesSoFar(), ElementsAre("booting", "stranded"));

  // A restart within the same boot runs nothing again and reports the state again.
  start();
  ASSERT_TRUE(awaitOutput("Entering main loop"));
  EXPECT_THAT(agent->out(), Not(HasSubstr("Starting runlist")));
  EXPECT_THAT(statesSoFar(), ElementsAre("booting", "stranded", "stranded"));
}

// The agent waits 20 s before it fetches the runlist again: the one test here that must wait.
TEST_F(AgentRunlistTest, InputsThatBecomeReadyRunOnTheNextCheck) {
  ASSERT_FALSE(sim->setBundles(
      Json{{"boot", bootBundle({scrivlet("a", "echo ready\n", "1")})}, {"boot_unready_fetches", 1}}));
  start();
  ASSERT_TRUE(awaitOutput("Waiting for missing inputs"));
  ASSERT_TRUE(awaitOutput("Entering main loop", std::chrono::seconds(90)));
  stop();
  SimAuditEntry entry = awaitEntry("Completed: ");
  EXPECT_EQ(entry.summary, "Completed: a 1");
  EXPECT_THAT(statesSoFar(), ElementsAre("booting", "operational"));
  bool waited = false;
  auto entries = sim->auditEntries();
  ASSERT_TRUE(entries.ok());
  for (const SimAuditEntry& e : *entries) {
    waited = waited || e.text.find("Waiting for the following missing inputs which are used by 'a: [") !=
                           std::string::npos;
  }
  EXPECT_TRUE(waited);
}

TEST_F(AgentRunlistTest, SigtermDuringTheBootRunlistEndsTheScriptSavesBootingAndExitsZero) {
  ASSERT_FALSE(sim->setBundles(Json{{"boot", bootBundle({scrivlet(
      "long", "echo $$ > \"$TEMP/script-pid\"\necho started\nsleep 300\n", "1")})}}));
  start();
  ASSERT_TRUE(eventually(
      [&] { return readFile(root_ + "/Temp/script-pid").find('\n') != std::string::npos; },
      kAgentTimeout));
  const pid_t script = std::stoi(readFile(root_ + "/Temp/script-pid"));

  ASSERT_EQ(terminateAgent(), 0);
  EXPECT_EQ(agent->wait(kAgentTimeout), 0) << agent->out();
  EXPECT_THAT(agent->out(), HasSubstr("Skipping running decommission scripts, as we didn't reach "
                                      "an operational or stranded state."));
  EXPECT_THAT(readFile(stateFile), HasSubstr("\"state\":0"));
  // Gone, or a zombie waiting for init to reap it.
  EXPECT_TRUE(eventually(
      [&] {
        const std::string stat = readFile("/proc/" + std::to_string(script) + "/stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
      },
      kAgentTimeout))
      << "the script outlived its agent";
  EXPECT_THAT(statesSoFar(), ElementsAre("booting"));
}

// Output with NUL bytes and invalid UTF-8, a script with no text, one that closes its output
// early and keeps running, one that leaves a child holding the pipe: each ends, and so does the
// runlist.
TEST_F(AgentRunlistTest, ScriptsWithHolesStillEndAndTheRunlistCompletes) {
  ASSERT_FALSE(sim->setBundles(Json{{"boot", bootBundle({
      scrivlet("bytes", "printf 'nul:\\000:bad:\\377:\\n'\n", "1"),
      scrivlet("empty", "", "1"),
      scrivlet("closer", "exec >&-\nsleep 1\necho closed-early >&2\n", "1"),
      scrivlet("forker", "sleep 300 &\necho $! > \"$TEMP/forked-pid\"\necho forked\n", "1"),
  })}}));
  start();
  ASSERT_TRUE(awaitOutput("Entering main loop"));
  stop();
  const std::string forked = readFile(root_ + "/Temp/forked-pid");
  if (!forked.empty()) ::kill(std::stoi(forked), SIGKILL);  // what the script left behind
  SimAuditEntry entry = awaitEntry("Completed: ");
  EXPECT_EQ(entry.summary, "Completed: bytes 1, empty 1, closer 1, forker 1");
  EXPECT_TRUE(inOrder(entry.text, {"nul:", ":bad:\xEF\xBF\xBD:\n", "*PX> Status: OK\n",
                                   "STDERR> closed-early\n", "*PX> Status: OK\n", "forked\n",
                                   "*PX> Status: OK\n"}));
  EXPECT_EQ(occurrences(entry.text, "*PX> Status: OK\n"), 4u);
  EXPECT_THAT(statesSoFar(), ElementsAre("booting", "operational"));
}

// An attachment linked into the script's folder and a recipe found in its downloaded cookbook,
// whose archive also holds entries that would climb out of the cookbook's folder: "../" ones by
// either system's rules, "..\\" ones by Windows' (on Linux that is a plain file name).
TEST_F(AgentRunlistTest, AttachmentAndCookbookRecipeRunAndClimbingArchiveEntriesAreSkipped) {
  auto stored = sim->call("PUT", "/_sim/downloads/attachments/a1?t=1", "attached bytes\n");
  ASSERT_TRUE(stored.ok() && stored->status == 204);
  const std::string archive = wdl::testing::ustarArchive({
      {"web.ps1", "echo recipe-web\n"},
      {"..\\..\\evil.ps1", "echo evil\n"},
      {"../../escape.ps1", "echo escape\n"},
      {"/rooted.ps1", "echo rooted\n"},
  });
  stored = sim->call("PUT", "/_sim/downloads/cookbooks/cb1?sig=abc", archive);
  ASSERT_TRUE(stored.ok() && stored->status == 204);
  ASSERT_FALSE(sim->setBundles(Json{
      {"boot",
       bootBundle({scrivletWithAttachment("attach", "cat data.txt\n",
                                          "https://" + apiHost() + "/attachments/a1?t=1",
                                          "data.txt", "etag-a1"),
                   recipe("web::web")},
                  Json::array({cookbookSequence("cb1?sig=abc", "web")}),
                  Json::array({apiHost()}))}}));
  start();
  ASSERT_TRUE(awaitOutput("Entering main loop"));
  stop();
  SimAuditEntry entry = awaitEntry("Completed: ");
  EXPECT_EQ(entry.summary, "Completed: attach 1, web::web");
  EXPECT_TRUE(inOrder(entry.text, {"*PX> Scrivlet: 'attach 1' ***\n", "attached bytes\n",
                                   "*PX> Status: OK\n", "*PX> Recipe: 'web::web' ***\n",
                                   "recipe-web\n", "*PX> Status: OK\n"}));

  // What the cookbook's folder holds, by this system's rules; nothing landed outside it.
  const bool windows = agentPlatform().windows;
  const std::string cookbook = root_ + "/Temp/wendrel/cookbooks/cb1";
  std::set<std::string> unpacked;
  for (const auto& e : std::filesystem::recursive_directory_iterator(cookbook)) {
    if (e.is_regular_file()) unpacked.insert(e.path().filename().string());
  }
  const std::set<std::string> kept =
      windows ? std::set<std::string>{"web.ps1"}
              : std::set<std::string>{"web.ps1", "..\\..\\evil.ps1"};
  EXPECT_EQ(unpacked, kept);
  EXPECT_THAT(agent->out(), HasSubstr(windows ? "Extracted 1 files" : "Extracted 2 files"));
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name != "evil.ps1" && name != "escape.ps1" && name != "rooted.ps1")
        << e.path() << " was unpacked outside the cookbook";
  }
  EXPECT_FALSE(std::filesystem::exists("/rooted.ps1"));
}

}  // namespace
}  // namespace wdl::e2e
