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
#include "support/log_capture.h"

namespace wdl::e2e {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path, std::ios::binary).rdbuf();
  return s.str();
}

TEST(SimDownloads, CookbooksAndAttachmentsWithCredentialsAndFaults) {
  auto sim = SimHarness::start(SimHarness::demoScenario());
  ASSERT_TRUE(sim.ok()) << sim.error().message();
  std::string root = (*sim)->dir() + "/downloads";
  fs::create_directories(root + "/src/recipes");
  fs::create_directories(root + "/spool");
  std::ofstream(root + "/src/recipes/web.ps1") << "echo web\n";
  ASSERT_EQ(std::system(("tar -cf " + root + "/cb.tar -C " + root + "/src recipes").c_str()), 0);
  auto stored =
      (*sim)->call("PUT", "/_sim/downloads/cookbooks/cb1?sig=abc", readFile(root + "/cb.tar"));
  ASSERT_TRUE(stored.ok() && stored->status == 204);
  stored = (*sim)->call("PUT", "/_sim/downloads/attachments/a1?t=1", "attached bytes");
  ASSERT_TRUE(stored.ok() && stored->status == 204);

  net::HttpClientOptions options;
  options.caFile = (*sim)->caPath();
  options.proxyFromEnvironment = false;
  net::HttpClient http(options);
  FakeClock clock;
  exec::DownloadTokens tokens;
  exec::DownloaderDeps deps;
  deps.http = &http;
  deps.clock = &clock;
  deps.tokens = &tokens;
  exec::Downloader downloader(std::move(deps));
  exec::DebugCookbookPath debug;
  exec::Cookbooks cookbooks(os::defaultOs(), downloader, root + "/spool", debug);
  auto sequence = [](std::string token) {
    exec::CookbookSequence s;
    s.Positions.push_back({"", exec::Cookbook{std::move(token), "", "web"}});
    return std::vector<exec::CookbookSequence>{s};
  };

  // A wrong credential is refused at once.
  Error e = cookbooks.downloadCookbooks(sequence("cb1?sig=wrong"), {(*sim)->apiHost()});
  EXPECT_THAT(e.message(), ::testing::StartsWith("403 Forbidden -- URL=https://"));
  EXPECT_FALSE(fs::exists(root + "/spool/cb1.tar"));

  // Two 500s are retried; the third attempt gets the archive.
  SimFault fault;
  fault.path = "/cookbooks/cb1";
  fault.status = 500;
  fault.times = 2;
  ASSERT_TRUE((*sim)->setFault(fault).ok());
  testing::LogCapture log;
  e = cookbooks.downloadCookbooks(sequence("cb1?sig=abc"), {(*sim)->apiHost()});
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(clock.sleeps().size(), 2u);
  EXPECT_EQ(readFile(root + "/spool/cb1/recipes/web.ps1"), "echo web\n");
  EXPECT_TRUE(log.contains("      Extracted 1 files"));
  EXPECT_EQ(*cookbooks.findCookbookRecipe("web::recipes/web", sequence("cb1?sig=abc")),
            root + "/spool/cb1/recipes/web.ps1");

  std::string url = "https://" + (*sim)->apiHost() + "/attachments/a1?t=1";
  ASSERT_TRUE(
      exec::downloadAttachments(downloader, root + "/spool", {{url, "data.txt", "etag-1", "", ""}})
          .ok());
  EXPECT_EQ(readFile(root + "/spool/etag-1"), "attached bytes");
}

}  // namespace
}  // namespace wdl::e2e
