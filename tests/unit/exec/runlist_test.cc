#include "exec/runlist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "audit/audit_entry_stream.h"
#include "audit/daemon.h"
#include "exec/thread_queues.h"
#include "support/eventually.h"
#include "support/fake_client.h"
#include "support/log_capture.h"
#include "support/recording_audit_entry.h"
#include "unit/audit/fake_platform.h"
#include "unit/audit/test_support.h"

namespace wdl::exec {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using wdl::testing::RecordingEntry;

const std::string kStars(80, '*');

// Name and version appear together in the output, so scrivlet("b", ..., "2") is reported as 'b 2'.
// The recipe half of the instantiation stays empty.
ExecutableInstantiation scrivlet(std::string name, std::string text, std::string version = "1") {
  ScrivletInstantiation s;
  s.Name = std::move(name);
  s.Text = std::move(text);
  s.DisplayVersion = std::move(version);
  s.Ready = true;
  return ExecutableInstantiation{s, std::nullopt};
}

// Tests pass an empty name to get the boot wording, where the runner prints 'boot' as the runlist
// name.
ExecutableBundle bundleOf(std::vector<ExecutableInstantiation> executables,
                          std::string name = "deploy", std::string thread = "main") {
  ExecutableBundle b;
  b.Executables = std::move(executables);
  b.RunlistPolicy = RunlistPolicy{std::move(name), std::move(thread), 0};
  return b;
}

// Scripts are "out:<text>", "err:<text>", "fail" pieces separated by '|': the fake launcher
// writes the texts to the streams and fails with "exit status 1" on "fail".
class RunlistTest : public ::testing::Test {
 protected:
  RunlistTest() {
    spool =
        (std::filesystem::temp_directory_path() / ("runlist-test-" + std::to_string(::getpid())))
            .string();
    std::filesystem::create_directories(spool);
  }
  ~RunlistTest() override { std::filesystem::remove_all(spool); }

  // The lambdas capture this, and the clock and stop flag are passed as pointers into the fixture,
  // so a runner must not outlive it. Because debug, href and attachmentsResult are read when
  // called, a test can change them between two runs of one runner.
  RunlistDeps deps() {
    RunlistDeps d;
    d.clock = &clock;
    d.os = &os::defaultOs();
    d.scriptSpoolDir = spool;
    d.sigtermReceived = &stopping;
    d.debugEnabled = [this] { return debug; };
    d.newAuditEntryWithId = [this](uint64_t id, const std::string& summary) {
      auditId = id;
      entry = std::make_shared<RecordingEntry>(summary);
      return entry;
    };
    d.selfHref = [this] { return href; };
    // Gives the unresolved form of DB_PASS, which the debug log can show in place of the secret.
    // Other inputs have no such form here.
    d.instanceInputs = [] {
      return std::map<std::string, std::string>{{"DB_PASS", "cred:DB_PASSWORD"}};
    };
    d.downloadAttachments = [this](const std::vector<ScrivletAttachment>& a) {
      attachmentsAsked = a.size();
      return attachmentsResult;
    };
    d.downloadCookbooks = [](auto&, auto&) { return Error(); };
    d.linkAttachments = [](auto&, const std::string&) { return Error(); };
    // Fails for whatever name it is given, so a recipe never gets as far as a launch in these
    // tests.
    d.findCookbookRecipe = [](const std::string& name, auto&) -> Result<std::string> {
      return Error::New("No cookbook for recipe " + name);
    };
    d.recipeParameters = [](auto&) { return std::map<std::string, std::string>{}; };
    d.logScriptParameters = [](const std::map<std::string, std::string>& params, auto&,
                               audit::AuditEntry& ae) {
      for (const auto& [k, v] : params) ae.Printf("*PX>     %s = '%s'\n", k, v);
    };
    // Parameters come first and special variables after them, with no merging: a name present in
    // both would be listed twice.
    d.createScriptEnv = [](const std::map<std::string, std::string>& params,
                           const std::map<std::string, std::string>& special) {
      std::vector<std::string> env;
      for (const auto& [k, v] : params) env.push_back(k + "=" + v);
      for (const auto& [k, v] : special) env.push_back(k + "=" + v);
      return env;
    };
    // The text is kept twice: in written for the assertions, and on disk because execScrivlet
    // takes its instructions from the file.
    d.writeScript = [this](const std::string& file, const std::string& text) {
      written.push_back(text);
      std::ofstream(file) << text;
      return Error();
    };
    d.execScrivlet = [this](const ScriptLaunch& launch) {
      launches.push_back(launch);
      std::ifstream in(launch.fileName);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Moving the clock by 1500 ms per launch is what makes the duration come out as exactly
      // "1.50 seconds".
      clock.advance(std::chrono::milliseconds(1500));
      // Called before any output is written and before the launch returns, so whatever it changes
      // happens while the script counts as running.
      if (onRun) onRun();
      Error result;
      std::stringstream pieces(text);
      // Only '|' separates pieces, so newlines stay inside them: "err:one\ntwo\n|err:half" yields
      // two writes, "one\ntwo\n" and "half". A piece that matches no form is ignored, and an empty
      // text gives no pieces, so the script succeeds silently.
      for (std::string piece; std::getline(pieces, piece, '|');) {
        if (piece.rfind("out:", 0) == 0) (void)launch.stdoutWriter->write(piece.substr(4));
        if (piece.rfind("err:", 0) == 0) (void)launch.stderrWriter->write(piece.substr(4));
        if (piece == "fail") result = Error::New("exit status 1");
      }
      return result;
    };
    return d;
  }

  wdl::testing::LogCapture log;
  FakeClock clock;
  std::atomic<bool> stopping{false};
  bool debug = false;
  std::string spool;
  std::string href = "/api/clouds/6/instances/ABC";
  // Starts at a number no test expects, so finding 7 later proves that the bundle's id was handed
  // over.
  uint64_t auditId = 99;
  std::shared_ptr<RecordingEntry> entry;
  size_t attachmentsAsked = 0;
  Error attachmentsResult;
  std::vector<std::string> written;
  std::vector<ScriptLaunch> launches;
  std::function<void()> onRun;
};

TEST_F(RunlistTest, TwoSuccessfulScrivletsWriteTheEntryInOrder) {
  ExecutableBundle b = bundleOf({scrivlet("a", "out:hello\n"), scrivlet("b", "out:bye\n", "2")});
  b.Executables[0].Scrivlet->Parameters = {{"X", "1"}};
  b.AuditId = 7;
  RunlistRunner runner(deps());
  EXPECT_FALSE(runner.Run(b, false));

  EXPECT_EQ(auditId, 7u);
  const std::string text = entry->text();
  const std::string expected =
      kStars + "\n*PX> Starting runlist 'deploy' with 2 executables on thread 'main' ***\n" +
      kStars + "\n*PX> Scrivlet: 'a 1' ***\n" + "*PX>     X = '1'\n";
  ASSERT_EQ(text.substr(0, expected.size()), expected);
  EXPECT_THAT(text, HasSubstr("\nhello\n*PX> Status: OK\n*PX> Duration: 1.50 seconds\n" + kStars +
                              "\n*PX> Scrivlet: 'b 2' ***\n*PX> Starting at "));
  EXPECT_THAT(text, ::testing::EndsWith("bye\n*PX> Status: OK\n*PX> Duration: 1.50 seconds\n"));
  EXPECT_EQ(entry->summaries().front(), "Starting runlist deploy");
  EXPECT_EQ(entry->summary(), "Completed: a 1, b 2");
  EXPECT_EQ(entry->closes(), 1);
  EXPECT_TRUE(log.contains("*** Starting runlist 'deploy' with 2 executables on thread 'main'"));
  EXPECT_TRUE(log.contains("+++ Scrivlet: 'b 2'"));

  // Each Scrivlet ran in a working directory of its own, gone once the run is over.
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_NE(launches[0].dir, launches[1].dir);
  EXPECT_EQ(std::filesystem::path(launches[1].fileName).filename(), "__script-1.ps1");
  EXPECT_FALSE(std::filesystem::exists(launches[0].dir));
  EXPECT_THAT(launches[0].env, ::testing::Contains("PX_ATTACH_DIR=" + launches[0].dir));
  EXPECT_THAT(launches[0].env, ::testing::Contains("PX_SELF_HREF=" + href));
}

TEST_F(RunlistTest, AFailingScriptEndsTheRunStrandedOnBootAbortedOtherwise) {
  for (bool boot : {true, false}) {
    launches.clear();
    ExecutableBundle b = bundleOf(
        {scrivlet("a", "out:ok\n"), scrivlet("b", "fail"), scrivlet("c", "out:never")}, "");
    RunlistRunner runner(deps());
    EXPECT_TRUE(runner.Run(b, boot).Is(execBundleScriptError));
    EXPECT_EQ(launches.size(), 2u);
    const std::string text = entry->text();
    if (boot) {
      EXPECT_THAT(text, HasSubstr("*PX> Starting runlist 'boot' with 3"));
      EXPECT_THAT(
          text, ::testing::EndsWith(
                    "*PX> Status: FAILED with exit status 1\n*PX> Server entered stranded state"));
      EXPECT_EQ(entry->summary(), "Stranded: a 1, b 1, ");
    } else {
      EXPECT_THAT(text, ::testing::EndsWith("*PX> Status: FAILED with exit status 1\n"));
      EXPECT_EQ(entry->summary(), "Aborted: a 1, b 1, ");
    }
    EXPECT_EQ(entry->closes(), 1);
    EXPECT_TRUE(log.contains("    Scrivlet execution error: exit status 1"));
  }
}

TEST_F(RunlistTest, AScriptEndedByTheStoppingAgentSaysSoAndStrandsNothing) {
  RunningScripts scripts;
  RunlistDeps d = deps();
  d.runningScripts = &scripts;
  std::stop_token terminate;
  // Ends the scripts from inside the launch, so the stop arrives while this script is still
  // registered as running. Both waits are zero because endAll would otherwise wait for the very
  // script that is calling it.
  d.execScrivlet = [&](const ScriptLaunch& launch) {
    terminate = launch.terminate;
    EXPECT_EQ(scripts.running(), 1);
    scripts.endAll(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    return Error::New("signal: terminated");
  };
  RunlistRunner runner(std::move(d));
  // Although boot is true, the summary must say Aborted and not Stranded: being ended by the agent
  // does not count as a boot failure. The second scrivlet is not started, so only "a 1, " is
  // listed.
  EXPECT_TRUE(runner.Run(bundleOf({scrivlet("a", ""), scrivlet("b", "")}, ""), true)
                  .Is(execBundleScriptError));
  EXPECT_TRUE(terminate.stop_requested());  // the launcher was handed the agent's stop
  EXPECT_THAT(entry->text(),
              ::testing::EndsWith("*PX> The agent is stopping; the script was ended with it\n"
                                  "*PX> Status: FAILED with signal: terminated\n"));
  EXPECT_EQ(entry->summary(), "Aborted: a 1, ");
  EXPECT_EQ(scripts.running(), 0);
}

TEST_F(RunlistTest, ErrorOutputIsPrefixedPerLineAcrossScripts) {
  ExecutableBundle b =
      bundleOf({scrivlet("a", "err:one\ntwo\n|err:half"), scrivlet("b", "err: done\n")});
  RunlistRunner runner(deps());
  EXPECT_FALSE(runner.Run(b, false));
  const std::string text = entry->text();
  EXPECT_THAT(text, HasSubstr("STDERR> one\nSTDERR> two\nSTDERR> half*PX> Status: OK"));
  // The cut line keeps its place: the next script's error output carries on without a prefix.
  EXPECT_THAT(text, HasSubstr("\n done\n*PX> Status: OK"));
}

TEST_F(RunlistTest, StoppingSkipsTheRestOutsideTheDecommissionThread) {
  for (const std::string thread : {"main", "decommission"}) {
    // The previous round's script left the flag set, which would stop this round before its first
    // script.
    stopping = false;
    launches.clear();
    // Raises the flag during the first script, so the runner can first notice it before the
    // second. The script already under way finishes and counts as completed, and Run reports no
    // error.
    onRun = [this] { stopping = true; };
    ExecutableBundle b = bundleOf({scrivlet("a", "out:x"), scrivlet("b", "out:y")}, "r", thread);
    RunlistRunner runner(deps());
    EXPECT_FALSE(runner.Run(b, false));
    if (thread == "main") {
      EXPECT_EQ(launches.size(), 1u);
      EXPECT_EQ(entry->summary(), "Completed: a 1, ");
      EXPECT_TRUE(log.contains(
          "    Skipping execution of rest of runlist 'r' because we got a signal to halt.\n"));
    } else {
      EXPECT_EQ(launches.size(), 2u);
      EXPECT_EQ(entry->summary(), "Completed: a 1, b 1");
    }
  }
}

// A run that fails before its scripts end says why in its entry and closes it: an entry left open
// is never retired, and would be kept for the life of the agent.
TEST_F(RunlistTest, PreparationFailuresReturnTheErrorAndCloseTheEntryWithTheirText) {
  const std::string opening =
      kStars + "\n*PX> Starting runlist 'deploy' with 1 executables on thread 'main' ***\n";
  attachmentsResult = Error::New("attachment download failed");
  ExecutableBundle b = bundleOf({scrivlet("a", "out:x")});
  b.Executables[0].Scrivlet->Attachments.push_back(
      ScrivletAttachment{"https://d/x", "x.zip", "e1"});
  RunlistRunner runner(deps());
  Error err = runner.Run(b, false);
  EXPECT_EQ(err.message(), "attachment download failed");
  EXPECT_EQ(attachmentsAsked, 1u);
  EXPECT_EQ(entry->text(), opening + "*PX> Status: FAILED with attachment download failed\n");
  EXPECT_EQ(entry->closes(), 1);
  EXPECT_TRUE(log.contains("    Failed downloading attachments"));

  attachmentsResult = Error();
  href.clear();
  EXPECT_TRUE(runner.Run(b, false).Is(errorMissingSelfHref));
  EXPECT_TRUE(log.contains("    Internal failure due to missing self-href"));
  EXPECT_EQ(entry->text(),
            opening + "*PX> Status: FAILED with " + errorMissingSelfHref.message() + "\n");
  EXPECT_EQ(entry->closes(), 1);

  href = "/api/x";
  RecipeInstantiation recipe;
  recipe.Name = "missing::default";
  ExecutableBundle r = bundleOf({ExecutableInstantiation{std::nullopt, recipe}});
  EXPECT_EQ(runner.Run(r, false).message(), "No cookbook for recipe missing::default");
  EXPECT_TRUE(log.contains("    Failed creating/locating script: No cookbook for recipe"));
  EXPECT_THAT(
      entry->text(),
      ::testing::EndsWith("*PX> Status: FAILED with No cookbook for recipe missing::default\n"));
  EXPECT_EQ(entry->closes(), 1);
  EXPECT_TRUE(launches.empty());
}

// Threads of this process, from /proc.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// Many runs through the real audit daemon, every other one failing before its scripts: each entry
// ends closed and fully delivered, and the daemon's threads are what they were before the runs.
TEST_F(RunlistTest, ManyRunsHalfFailingLeaveNoEntryOpenAndNoThreadBehind) {
  constexpr int kRuns = 200;
  audit::testing::FakePlatform platform;
  audit::testing::PrintCapture printed;
  auto client = std::make_shared<wdl::testing::FakeClient>(platform.handler(), &clock, false);
  auto daemon = audit::Daemon::NewDaemon(&clock, printed.fn());
  daemon->SetClient(client);
  daemon->SetSelfHref(href);
  const size_t threadsBefore = threadCount();

  std::vector<std::shared_ptr<audit::AuditEntry>> entries;
  RunlistDeps d = deps();
  d.newAuditEntryWithId = [&](uint64_t id, const std::string& summary) {
    entries.push_back(daemon->NewAuditEntryWithId(id, summary));
    return entries.back();
  };
  ExecutableBundle b = bundleOf({scrivlet("a", "out:hello\n")});
  b.Executables[0].Scrivlet->Attachments.push_back(
      ScrivletAttachment{"https://d/x", "x.zip", "e1"});
  RunlistRunner runner(d);
  for (int i = 0; i < kRuns; ++i) {
    attachmentsResult = i % 2 ? Error::New("attachment download failed") : Error();
    EXPECT_EQ(runner.Run(b, false).ok(), i % 2 == 0);
  }

  ASSERT_EQ(entries.size(), size_t{kRuns});
  for (int i = 0; i < kRuns; ++i) {
    auto stream = std::dynamic_pointer_cast<audit::AuditEntryStream>(entries[i]);
    ASSERT_TRUE(stream);
    EXPECT_NE(stream->ClosedAt(), Clock::TimePoint{}) << "run " << i << " left its entry open";
    ASSERT_TRUE(wdl::testing::eventually([&] {
      return stream->deliveredThrough(stream->written());
    })) << "run "
        << i;
    const std::string text = platform.entry(stream->Id()).text;
    // The daemon's refill moves the fake time too, so the duration shown varies.
    if (i % 2) {
      EXPECT_THAT(text,
                  ::testing::EndsWith("*PX> Status: FAILED with attachment download failed\n"));
    } else {
      EXPECT_THAT(text, HasSubstr("hello\n*PX> Status: OK\n*PX> Duration: "));
    }
  }
  EXPECT_TRUE(wdl::testing::eventually([&] { return threadCount() == threadsBefore; }))
      << threadCount() << " threads, " << threadsBefore << " before the runs";
  daemon->Stop();
}

TEST_F(RunlistTest, ScriptTextsAndTheDebugEnvironment) {
  debug = true;
  ExecutableBundle b = bundleOf({scrivlet("a", "#!powershell -NoLogo\nout"), scrivlet("b", "#!"),
                                 scrivlet("c", "#! ok"), scrivlet("d", "")});
  b.Executables[0].Scrivlet->Parameters = {
      {"DB_PASS", "hunter2"}, {"API_KEY", "k3y"}, {"USER", "bob"}};
  b.Executables[0].Scrivlet->InputFlags = {{"DB_PASS", {"sensitive"}}, {"API_KEY", {"sensitive"}}};
  RunlistRunner runner(deps());
  EXPECT_FALSE(runner.Run(b, false));
  EXPECT_THAT(written, ElementsAre("#! powershell -NoLogo\nout", "#!", "#! ok", ""));
  EXPECT_TRUE(log.contains("API_KEY=<value hidden>"));
  EXPECT_TRUE(log.contains("DB_PASS=cred:DB_PASSWORD"));
  EXPECT_TRUE(log.contains("USER=bob"));
  EXPECT_FALSE(log.contains("hunter2"));
  EXPECT_FALSE(log.contains("k3y"));
}

}  // namespace
}  // namespace wdl::exec
