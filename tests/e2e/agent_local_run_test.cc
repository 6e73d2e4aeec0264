// Local runs from outside, as a local tool asks for them: curl with the port and secret from the
// secret file posts to /wdl/run/..., and reads the runlist's output as its audit entry gets it.
#include <gmock/gmock.h>
#include <signal.h>

#include "agent_fixture.h"

namespace wdl::e2e {
namespace {

using ::testing::HasSubstr;

// A runlist of one Scrivlet with the shell text (the PowerShell stand-in runs it with /bin/sh).
Json scrivletBundle(const std::string& name, const std::string& text) {
  Json scrivlet = {{"json_class", "Pallix::ScrivletInstantiation"},
                   {"data", {name, text, Json::object(), Json::array(), "", 2001, true, nullptr,
                             Json::object(), "3"}}};
  return Json{{"json_class", "Pallix::ExecutableBundle"},
              {"data",
               {Json::array({scrivlet}), nullptr, 0, nullptr, Json::array(), Json::array(),
                nullptr, {{"json_class", "Pallix::RunlistPolicy"}, {"data", {"local", "", 0}}},
                nullptr}}};
}

class LocalRunTest : public AgentSimTest {
 protected:
  struct Reply {
    int status = 0;
    std::string body;
  };

  // Besides a run's entry, an operational agent's only audit entry is its log, which sends a
  // request for every few lines while request slots are left: over a slow start-up it can take
  // the whole burst, and the run's entry then waits for the next slot (50 s). So the log's create
  // is held long enough for the start-up's lines to gather behind it: the log takes one slot, and
  // the runs find the rest free. A hold too short for a slow start-up only costs a few slots more.
  void startAndReadSecret() {
    SimFault hold;
    hold.path = "/api/audit_entries";
    hold.method = "POST";
    hold.delayMs = 5000;
    hold.times = 1;
    ASSERT_TRUE(sim->setFault(hold).ok());
    startOperationalAgent();
    ASSERT_TRUE(awaitOutput("Entering main loop"));
    ASSERT_TRUE(readLocalSecret());
    // The simulator keeps a held create's entry from its arrival; until a run, only the log's
    // create can come, so the hold went to it.
    ASSERT_TRUE(eventually(
        [&] {
          auto entries = sim->auditEntries(false);
          return entries.ok() && logEntryOf(*entries);
        },
        kAgentTimeout));
  }

  // curl -X POST with the secret; the body exactly as received. Audit requests are metered, so
  // creating a run's entry can take up to a minute on an agent that has sent many already.
  Reply run(const std::string& target) {
    RunResult r = runProcess({"/usr/bin/curl", "-sS", "-X", "POST", "-o", "-", "-w",
                              "\n%{http_code}", "-H", "X-WDL-Secret: " + secret_,
                              "http://127.0.0.1:" + port_ + target},
                             {{"PATH", "/usr/bin:/bin"}}, std::chrono::minutes(3));
    EXPECT_EQ(r.exitStatus, 0) << "curl is needed for this test (Debian package curl): " << r.err;
    size_t cut = r.out.rfind('\n');
    if (cut == std::string::npos) return {};
    return {std::atoi(r.out.c_str() + cut + 1), r.out.substr(0, cut)};
  }

  void setLocalBundles(const Json& bundles) {
    auto r = sim->call("POST", "/_sim/local_bundles", bundles.dump());
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->status, 200) << r->body;
  }

  // The audit id of the newest local bundle request of that kind; 0 when there is none.
  uint64_t lastRunAuditId(const std::string& kind) {
    uint64_t id = 0;
    auto calls = sim->calls();
    if (!calls.ok()) return 0;
    for (const SimCall& c : *calls) {
      if (c.kind == "bundle_" + kind && c.field("audit_id")) id = std::stoull(*c.field("audit_id"));
    }
    return id;
  }

  // Ends the agent the orderly way, which flushes every audit entry at once: the audit requests
  // are metered, so the last text of a run would otherwise reach the platform only a minute or
  // so later.
  void stopAgent() {
    ASSERT_EQ(terminateAgent(), 0);
    EXPECT_EQ(agent->wait(kAgentTimeout), 0) << agent->out();
  }

  // The platform's copy of the entry is the streamed text without its carriage returns, which
  // the platform never receives.
  ::testing::AssertionResult entryMatches(uint64_t id, const std::string& streamed) {
    std::string expected = streamed;
    std::erase(expected, '\r');
    auto text = sim->auditText(id);
    if (!text.ok()) return ::testing::AssertionFailure() << text.error().message();
    if (*text == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "entry " << id << ":\n" << *text << "\nstreamed:\n"
                                         << streamed;
  }

};

TEST_F(LocalRunTest, RunStreamsExactlyItsAuditEntrysText) {
  ASSERT_NO_FATAL_FAILURE(startAndReadSecret());
  EXPECT_THAT(agent->out(),
              HasSubstr("Not a Halvorn based server: No keep-alive info found for this instance"));
  ASSERT_NO_FATAL_FAILURE(setLocalBundles(
      {{"scrivlet", scrivletBundle("hello", "printf 'line one\\r\\n'\necho line two\n")}}));

  Reply ok = run("/wdl/run/scrivlet?scrivlet=hello&audit_id=5&arguments%5Bx%5D=1");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_THAT(ok.body, HasSubstr("*PX> Starting runlist 'local' with 1 executables"));
  EXPECT_THAT(ok.body, HasSubstr("line one\r\nline two\n"));
  uint64_t id = lastRunAuditId("scrivlet");
  ASSERT_NE(id, 0u);
  EXPECT_NE(id, 5u);  // the client's audit_id gave way to the run's own entry
  EXPECT_THAT(agent->out(), HasSubstr("Created audit entry " + std::to_string(id) +
                                      " for run/scrivlet"));
  auto calls = sim->calls();
  ASSERT_TRUE(calls.ok());
  EXPECT_EQ(calls->back().field("arguments[x]"), "1");
  ASSERT_NO_FATAL_FAILURE(stopAgent());
  EXPECT_TRUE(entryMatches(id, ok.body));
}

TEST_F(LocalRunTest, FailedScriptEndsTheStreamWithTheFailureLine) {
  ASSERT_NO_FATAL_FAILURE(startAndReadSecret());
  ASSERT_NO_FATAL_FAILURE(setLocalBundles(
      {{"scrivlet", scrivletBundle("fails", "echo before failing\nexit 3\n")}}));
  Reply failed = run("/wdl/run/scrivlet?scrivlet=fails");
  EXPECT_EQ(failed.status, 200);
  const std::string failure = "Error running bundle: Script returned non-zero exit status\n";
  ASSERT_TRUE(failed.body.ends_with(failure)) << failed.body;
  EXPECT_THAT(failed.body, HasSubstr("before failing\n"));
  ASSERT_NO_FATAL_FAILURE(stopAgent());
  // The failure line is the caller's alone; the entry has everything before it.
  EXPECT_TRUE(entryMatches(lastRunAuditId("scrivlet"),
                           failed.body.substr(0, failed.body.size() - failure.size())));
}

// Each agent here creates one audit entry besides its log: audit requests are metered (a few at
// once, then one every 50 s, which the log entry competes for), so another entry could wait past
// the minute a run waits for it.
TEST_F(LocalRunTest, RefusalsAndPlatformFailuresAreAnsweredAsText) {
  ASSERT_NO_FATAL_FAILURE(startAndReadSecret());
  Reply thread = run("/wdl/run/recipe?recipe=app::default&thread=db");
  EXPECT_EQ(thread.status, 400);
  EXPECT_EQ(thread.body, "Parameter 'thread' is not supported\n");
  EXPECT_EQ(lastRunAuditId("recipe"), 0u);  // refused before an entry or a platform request

  Reply missing = run("/wdl/run/recipe?recipe=app::default");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body,
            "pallix-sim: no bundle for local recipe runs (set one with POST /_sim/local_bundles)\n"
            "\n");
  EXPECT_NE(lastRunAuditId("recipe"), 0u);
}

TEST_F(LocalRunTest, PlatformAnswerThatIsNotJsonIsAnswered500) {
  ASSERT_NO_FATAL_FAILURE(startAndReadSecret());
  ASSERT_TRUE(sim->setFault(statusFault("/api/trellum/scheduler/bundle_scrivlet", 200, "<html>"))
                  .ok());
  Reply html = run("/wdl/run/scrivlet?scrivlet=x");
  EXPECT_EQ(html.status, 500);
  EXPECT_THAT(html.body, ::testing::StartsWith("Error reading or unmarshalling bundle: "));
  EXPECT_THAT(agent->out(), HasSubstr("Error reading or unmarshalling bundle: "));
}

}  // namespace
}  // namespace wdl::e2e
