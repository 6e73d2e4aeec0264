// Attachments and cookbooks fetched from the simulator's download service over real TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "exec/attachments.h"
#include "exec/cookbooks.h"
#include "sim_harness.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace wdl::e2e {
namespace {

namespace fs = std::filesystem;
using wdl::testing::readFile;

// The agent's downloader against the simulator's TLS, with pauses on a virtual clock.
struct SimDownloader {
  static net::HttpClientOptions options(const SimHarness& sim) {
    net::HttpClientOptions o;
    // The client checks the simulator's certificate against the simulator's own CA, so certificate
    // checking stays on in these tests.
    o.caFile = sim.caPath();
    o.proxyFromEnvironment = false;
    return o;
  }
  // Only addresses are stored here, so `http`, `clock` and `tokens` must stay alive and in place
  // for as long as the downloader uses them.
  static exec::DownloaderDeps deps(net::HttpClient& http, FakeClock& clock,
                                   exec::DownloadTokens& tokens) {
    exec::DownloaderDeps d;
    d.http = &http;
    d.clock = &clock;
    d.tokens = &tokens;
    return d;
  }
  explicit SimDownloader(const SimHarness& sim)
      : http(options(sim)), downloader(deps(http, clock, tokens)) {}

  // Members are built in the order they are declared and destroyed in reverse. The downloader
  // takes the addresses of the three above it, so it has to stay last.
  net::HttpClient http;
  FakeClock clock;
  exec::DownloadTokens tokens;
  exec::Downloader downloader;
};

TEST(SimDownloads, CookbooksAndAttachmentsWithCredentialsAndFaults) {
  auto sim = SimHarness::start(SimHarness::demoScenario());
  ASSERT_TRUE(sim.ok()) << sim.error().message();
  std::string root = (*sim)->dir() + "/downloads";
  fs::create_directories(root + "/src/recipes");
  fs::create_directories(root + "/spool");
  std::ofstream(root + "/src/recipes/web.ps1") << "echo web\n";
  // With `-C` the names in the archive start at `recipes/`, so unpacking puts them directly under
  // `spool/cb1/`, where the checks below look for them.
  ASSERT_EQ(std::system(("tar -cf " + root + "/cb.tar -C " + root + "/src recipes").c_str()), 0);
  // The query stored with the path acts as the credential: a download must carry `sig=abc`, and
  // `sig=wrong` is answered with 403 below.
  auto stored =
      (*sim)->call("PUT", "/_sim/downloads/cookbooks/cb1?sig=abc", readFile(root + "/cb.tar"));
  ASSERT_TRUE(stored.ok() && stored->status == 204);
  stored = (*sim)->call("PUT", "/_sim/downloads/attachments/a1?t=1", "attached bytes");
  ASSERT_TRUE(stored.ok() && stored->status == 204);

  SimDownloader fetch(**sim);
  exec::Downloader& downloader = fetch.downloader;
  FakeClock& clock = fetch.clock;
  exec::DebugCookbookPath debug;
  exec::Cookbooks cookbooks(os::defaultOs(), downloader, root + "/spool", debug);
  // Builds a sequence of one position. The token doubles as the download path and its query, while
  // the spool uses only the part before the `?`: `cb1?sig=abc` ends up as `spool/cb1`.
  auto sequence = [](std::string token) {
    exec::CookbookSequence s;
    s.Positions.push_back({"", exec::Cookbook{std::move(token), "", "web"}});
    return std::vector<exec::CookbookSequence>{s};
  };

  // A wrong credential is refused at once.
  Error e = cookbooks.downloadCookbooks(sequence("cb1?sig=wrong"), {(*sim)->apiHost()});
  EXPECT_THAT(e.message(), ::testing::StartsWith("403 Forbidden -- URL=https://"));
  // A refused download must leave no archive behind. This has to be checked before the successful
  // download below fills the same spool.
  EXPECT_FALSE(fs::exists(root + "/spool/cb1.tar"));

  // Two 500s are retried; the third attempt gets the archive.
  SimFault fault;
  fault.path = "/cookbooks/cb1";
  fault.status = 500;
  fault.times = 2;
  ASSERT_TRUE((*sim)->setFault(fault).ok());
  // Capturing starts after the refused download, so the line searched for below can only come from
  // the one that succeeds.
  testing::LogCapture log;
  e = cookbooks.downloadCookbooks(sequence("cb1?sig=abc"), {(*sim)->apiHost()});
  ASSERT_TRUE(e.ok()) << e.message();
  // Three attempts have two pauses between them. The clock has been shared since the first
  // download, so a count of exactly two also proves that the 403 was not followed by a pause and a
  // retry.
  EXPECT_EQ(clock.sleeps().size(), 2u);
  EXPECT_EQ(readFile(root + "/spool/cb1/recipes/web.ps1"), "echo web\n");
  // The archive holds the `recipes` directory and `web.ps1`; only the regular file is counted.
  EXPECT_TRUE(log.contains("      Extracted 1 files"));
  // The part before `::` is matched with the cookbook's name `web`, not with its token, and the
  // extension is found by the lookup: `recipes/web` gives `recipes/web.ps1`.
  EXPECT_EQ(*cookbooks.findCookbookRecipe("web::recipes/web", sequence("cb1?sig=abc")),
            root + "/spool/cb1/recipes/web.ps1");

  std::string url = "https://" + (*sim)->apiHost() + "/attachments/a1?t=1";
  ASSERT_TRUE(
      exec::downloadAttachments(downloader, root + "/spool", {{url, "data.txt", "etag-1", "", ""}})
          .ok());
  // The spool file is named after the third field, `etag-1`, and not after the attachment's own
  // name `data.txt`.
  EXPECT_EQ(readFile(root + "/spool/etag-1"), "attached bytes");
}

TEST(SimDownloads, ABodyCutShortIsFetchedAgainAndASlowBodyArrivesWhole) {
  auto sim = SimHarness::start(SimHarness::demoScenario());
  ASSERT_TRUE(sim.ok()) << sim.error().message();
  const std::string spool = (*sim)->dir() + "/attachments";
  fs::create_directories(spool);
  std::string bytes;
  // Consecutive numbers, one to a line, make a lost, repeated or misplaced piece show up in the
  // comparison. The loop ends at 300,002 bytes, well past the cut at 100,000.
  for (int i = 0; bytes.size() < 300000; i++) bytes += std::to_string(i) + "\n";
  for (const char* name : {"cut", "slow"}) {
    auto stored = (*sim)->call("PUT", std::string("/_sim/downloads/attachments/") + name + "?t=1",
                               bytes);
    ASSERT_TRUE(stored.ok() && stored->status == 204);
  }
  auto fault = [&](const std::string& json) {
    auto set = (*sim)->call("POST", "/_sim/downloads/faults", json);
    ASSERT_TRUE(set.ok() && set->status == 204) << (set.ok() ? set->body : set.error().message());
  };
  // The cut applies once, so the second fetch of the same path gets the whole body.
  fault(R"({"path": "/attachments/cut", "cut_at": 100000, "times": 1})");
  // Pieces of 30,000 bytes split the 300,002 bytes into eleven. These pauses are the simulator's
  // and pass in real time; the downloader's virtual clock does not shorten them.
  fault(R"({"path": "/attachments/slow", "piece_bytes": 30000, "pause_ms": 5})");

  SimDownloader fetch(**sim);
  testing::LogCapture log;
  std::string base = "https://" + (*sim)->apiHost() + "/attachments/";
  Error e = exec::downloadAttachments(fetch.downloader, spool,
                                      {{base + "cut?t=1", "cut.txt", "etag-cut", "", ""},
                                       {base + "slow?t=1", "slow.txt", "etag-slow", "", ""}});
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(readFile(spool + "/etag-cut"), bytes);
  EXPECT_EQ(readFile(spool + "/etag-slow"), bytes);
  // The clock records pauses instead of waiting them out. A single entry also shows that the slow
  // body was not taken for a broken one, as a retry of it would have added another.
  EXPECT_EQ(fetch.clock.sleeps(), std::vector<Clock::Duration>{std::chrono::milliseconds(500)})
      << "the cut body is fetched once more after half a second";
  EXPECT_TRUE(log.contains(" -- Reading etag-cut/cut.txt"));
  std::vector<std::string> left;
  for (const auto& f : fs::directory_iterator(spool)) left.push_back(f.path().filename());
  // A directory iterator gives no particular order, so the names are sorted before they are
  // compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"etag-cut", "etag-slow"})) << "no partial file";
}

}  // namespace
}  // namespace wdl::e2e
