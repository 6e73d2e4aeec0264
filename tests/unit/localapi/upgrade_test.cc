#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fake_response.h"
#include "localapi/upgrade_routes.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace wdl::localapi {
namespace {

using wdl::testing::eventually;
using wdl::testing::FakeRequest;
using wdl::testing::RecordedResponse;

class UpgradeTest : public ::testing::Test {
 protected:
  UpgradeTest() {
    // The process id keeps test processes that run at the same time out of each other's directory,
    // which the destructor removes.
    dir_ = std::filesystem::temp_directory_path() / ("wdl-upgrade-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    UpgradeDeps deps;
    deps.versionText = "Wendrel 10.0.0 - now - abc";
    deps.logEntry = entry_;
    deps.flushAuditEntries = [this] { flushed_++; };
    deps.clock = &clock_;
    // Short enough for the hanging script to be stopped quickly, yet it leaves the quick scripts
    // time to finish.
    deps.selfCheckLimit = std::chrono::milliseconds(500);
    addUpgradeRoutes(router_, std::move(deps));
  }
  ~UpgradeTest() override { std::filesystem::remove_all(dir_); }

  std::string script(const std::string& name, const std::string& body, bool executable = true) {
    std::string path = (dir_ / name).string();
    // The temporary stream is closed at the end of this statement. That matters because Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(
        path, executable ? std::filesystem::perms::owner_all : std::filesystem::perms::owner_read);
    return path;
  }
  // A non-empty form is sent with the form content type, so a test can pass exec= either way.
  RecordedResponse post(const std::string& query, const std::string& form = "") {
    FakeRequest req("POST", "/wdl/upgrade" + query, form,
                    form.empty() ? "" : "application/x-www-form-urlencoded");
    RecordedResponse res;
    router_.serve(req.request, res);
    return res;
  }

  wdl::testing::LogCapture log_;
  std::filesystem::path dir_;
  std::shared_ptr<testing::MemoryWriter> entry_ = std::make_shared<testing::MemoryWriter>();
  std::atomic<int> flushed_{0};
  FakeClock clock_;
  Router router_;
};

TEST_F(UpgradeTest, RefusedBeforeAnythingRuns) {
  std::string notExec = script("plain", "exit 0\n", false);
  const std::string missing = dir_.string() + "/missing";
  const std::string failed = "Self-upgrade failed in self-check: ";
  struct Case {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"", 400, "exec= missing\n"},
      {"?exec=", 400, "exec= missing\n"},
      {"?exec=relative/wendrel", 500,
       failed + "exec= must be an absolute path: relative/wendrel\n"},
      {"?exec=" + missing, 500, failed + "exec= does not exist: " + missing + "\n"},
      {"?exec=" + dir_.string(), 500,
       failed + "exec= is not a regular file: " + dir_.string() + "\n"},
      {"?exec=" + notExec, 500, failed + "exec= is not executable: " + notExec + "\n"},
  };
  for (const auto& tc : cases) {
    auto res = post(tc.query);
    EXPECT_EQ(res.status, tc.status) << tc.query;
    EXPECT_EQ(res.body, tc.body) << tc.query;
    EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(log_.contains("  Exec parameter missing"));
  EXPECT_TRUE(log_.contains("  " + failed + "exec= does not exist: " + missing));
  EXPECT_EQ(flushed_.load(), 0);
}

TEST_F(UpgradeTest, FailedSelfCheckAnswers500WithItsOutputInTheLog) {
  // Echoing its arguments lets the script prove that it was called with -selfcheck alone; each
  // line it prints then appears in the entry behind the SELFCHECK prefix.
  std::string bad = script("bad", "echo \"args: $*\"\necho second\nexit 1\n");
  auto res = post("", "exec=" + bad);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Self-upgrade failed in self-check: exit status 1\n");
  EXPECT_EQ(entry_->text(), "SELFCHECK> args: -selfcheck\nSELFCHECK> second\n");
  EXPECT_TRUE(log_.contains("  Self-upgrade failed in self-check: exit status 1"));
}

// The script sleeps for 60 seconds against a limit of 500 ms. The message gives the limit in whole
// seconds, so half a second reads as 0s.
TEST_F(UpgradeTest, HangingSelfCheckIsEnded) {
  std::string hang = script("hang", "sleep 60\n");
  auto res = post("?exec=" + hang);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body,
            "Self-upgrade failed in self-check: self-check did not end within 0s, stopped\n");
}

TEST_F(UpgradeTest, SuccessfulSelfCheckFlushesAndContinuesOn) {
  std::string good = script("good", "echo ok\n");
  auto res = post("?exec=" + good);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "Self-upgrade self-check successful.");
  EXPECT_EQ(flushed_.load(), 1);
  // This line is logged after the reply, so it is awaited; the lines are copied only then, and the
  // next checks need both messages to be present and adjacent.
  ASSERT_TRUE(eventually([&] { return log_.contains("*** Continuing on"); }));
  auto lines = log_.lines();
  auto at = std::find(lines.begin(), lines.end(), "Self-upgrade is not yet supported on Windows");
  ASSERT_NE(at, lines.end());
  ASSERT_NE(at + 1, lines.end());
  EXPECT_EQ(*(at + 1), "*** Continuing on (version Wendrel 10.0.0 - now - abc)");
  // Exactly one pause of a second went through the fake clock.
  EXPECT_EQ(clock_.sleeps(), std::vector<Clock::Duration>{std::chrono::seconds(1)});
}

}  // namespace
}  // namespace wdl::localapi
