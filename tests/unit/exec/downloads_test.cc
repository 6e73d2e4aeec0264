#include "exec/downloads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/files.h"
#include "support/log_capture.h"
#include "unit/net/test_http_server.h"

namespace wdl::exec {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using wdl::testing::readFile;
using wdl::testing::TestHttpServer;
using wdl::testing::TestReply;
using wdl::testing::TestRequest;
using wdl::testing::textReply;

class DownloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = os::defaultOs().makeTempDir("", "wdl-downloads-test-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
  }
  void TearDown() override { fs::remove_all(dir_); }

  Downloader downloader(DownloadFallback fallback = {}) {
    DownloaderDeps deps;
    deps.http = &http_;
    deps.clock = &clock_;
    deps.tokens = &tokens_;
    deps.fallback = std::move(fallback);
    return Downloader(std::move(deps));
  }
  downloadItem item(const std::string& name, const TestHttpServer& server) {
    return {name, "http", {server.hostPort()}, "/files/" + name, "token=t1", dir_ + "/" + name};
  }
  std::vector<std::string> dirEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  net::HttpClient http_;
  FakeClock clock_;
  DownloadTokens tokens_;
};

TEST_F(DownloadsTest, A503TenTimesMakesTenAttemptsWithDoublingPauses) {
  TestHttpServer server(
      [](const TestRequest&) { return textReply(503, "Service Unavailable", "busy"); });
  testing::LogCapture log;
  Error e = downloader().downloadManager("attachment", {item("a", server)});
  EXPECT_EQ(e.message(),
            "503 Service Unavailable -- URL=http://" + server.hostPort() + "/files/a?token=t1");
  EXPECT_EQ(server.requests().size(), 10u);
  std::vector<Clock::Duration> pauses;
  // The pauses run from 500 << 0 = 500 ms to 500 << 9 = 256000 ms, and one follows the tenth
  // failure too. Their sum, 500 * 1023 = 511500 ms, is the 511.5s in the summary line, which is
  // thus measured on the fake clock.
  for (int n = 0; n < 10; n++) pauses.push_back(std::chrono::milliseconds(500 << n));
  EXPECT_THAT(clock_.sleeps(), ElementsAreArray(pauses));
  EXPECT_TRUE(dirEntries().empty());
  EXPECT_EQ(log.count("        Error downloading a:"), 10u);
  EXPECT_TRUE(log.contains("    Done with 1 attachments: 0KB in 511.5s -> 0.000MB/s"));
}

TEST_F(DownloadsTest, SixItemsNeverMoreThanFourAtOnce) {
  TestHttpServer server([](const TestRequest& r) {
    TestReply reply = textReply(200, "OK", "body of " + r.target);
    // The delay keeps requests open long enough to overlap; without it the lower bound of two
    // tokens in use could fail by chance.
    reply.delay = 20ms;
    return reply;
  });
  std::vector<downloadItem> items;
  for (int i = 0; i < 6; i++) items.push_back(item("f" + std::to_string(i), server));
  testing::LogCapture log;
  ASSERT_TRUE(downloader().downloadManager("cookbook", items).ok());
  EXPECT_LE(tokens_.peakInUse(), 4);
  EXPECT_GE(tokens_.peakInUse(), 2);
  for (int i = 0; i < 6; i++)
    EXPECT_EQ(readFile(dir_ + "/f" + std::to_string(i)),
              "body of /files/f" + std::to_string(i) + "?token=t1");
  EXPECT_EQ(dirEntries().size(), 6u);  // no temporary files left
  // Each body has 26 bytes, 156 in all, which whole kilobytes show as 0KB.
  EXPECT_TRUE(log.contains("    Done with 6 cookbooks: 0KB in "));
  EXPECT_TRUE(log.contains("        Downloading cookbook f3 "));
}

TEST_F(DownloadsTest, AnExistingFileIsNotFetched) {
  TestHttpServer server([](const TestRequest&) { return textReply(200, "OK", "new"); });
  // The presence of the file decides, not its content. The temporary stream closes at the end of
  // this statement, so "old" is on disk before the call.
  std::ofstream(dir_ + "/a") << "old";
  testing::LogCapture log;
  ASSERT_TRUE(downloader().downloadManager("attachment", {item("a", server)}).ok());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(readFile(dir_ + "/a"), "old");
  EXPECT_TRUE(log.contains("        Skipping existing attachment a\n"));
  EXPECT_TRUE(log.contains("    Done with 1 attachments: 0KB in 0.0s"));
}

TEST_F(DownloadsTest, A404FromTheTestEnvironmentIsTriedOnceFromTheFallbackHost) {
  TestHttpServer server([](const TestRequest& r) {
    if (r.header("Host").rfind("localhost", 0) == 0) return textReply(200, "OK", "from fallback");
    return textReply(404, "Not Found", "");
  });
  std::string port = server.hostPort().substr(server.hostPort().find(':'));
  testing::LogCapture log;
  // 127.0.0.1 plays a host of the test environment, localhost the fallback host.
  Error e = downloader({".0.1", "localhost" + port, "fallback"})
                .downloadManager("attachment", {item("a", server)});
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(readFile(dir_ + "/a"), "from fallback");
  EXPECT_TRUE(log.contains("        Re-downloading a from fallback..."));
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(DownloadsTest, ClientErrorsFailAtOnceAndLeaveNoFile) {
  struct Case {
    int status;
    std::string reason;
  } cases[] = {{404, "Not Found"}, {403, "Forbidden"}, {400, "Bad Request"}};
  for (const Case& c : cases) {
    TestHttpServer server([&](const TestRequest&) { return textReply(c.status, c.reason, "no"); });
    Error e = downloader().downloadManager("attachment", {item("a", server)});
    EXPECT_EQ(e.message(), std::to_string(c.status) + " " + c.reason + " -- URL=http://" +
                               server.hostPort() + "/files/a?token=t1");
    // Each case has its own server, so one request means no retry. The directory must also be
    // empty for the next case, which would skip the download if a were there.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(dirEntries().empty());
  }
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(DownloadsTest, ADroppedBodyIsRetriedAndNeverLeftHalfWritten) {
  std::atomic<int> calls{0};
  TestHttpServer server([&](const TestRequest&) {
    TestReply reply;
    if (calls++ == 0) {
      // The header announces 100000 bytes but the connection closes after 1000, so the body is
      // short although the status is 200.
      reply.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x');
      reply.close = true;
    } else {
      reply = textReply(200, "OK", std::string(100000, 'y'));
    }
    return reply;
  });
  testing::LogCapture log;
  ASSERT_TRUE(downloader().downloadManager("cookbook", {item("a", server)}).ok());
  EXPECT_EQ(readFile(dir_ + "/a"), std::string(100000, 'y'));
  EXPECT_THAT(clock_.sleeps(), ElementsAreArray({Clock::Duration(500ms)}));
  EXPECT_TRUE(log.contains(" -- Reading a"));
  // 100000 / 1024 is 97.6, cut to 97. The 1000 bytes of the broken attempt are not counted: 101000
  // / 1024 would show 98.
  EXPECT_TRUE(log.contains("    Done with 1 cookbooks: 97KB in 0.5s -> "));
  EXPECT_EQ(dirEntries(), std::vector<std::string>{"a"});
}

TEST_F(DownloadsTest, ABodyLongerThanAnnouncedKeepsTheAnnouncedBytes) {
  TestHttpServer server([](const TestRequest&) {
    TestReply reply;
    reply.raw = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n0123456789";
    reply.close = true;
    return reply;
  });
  ASSERT_TRUE(downloader().downloadManager("attachment", {item("a", server)}).ok());
  EXPECT_EQ(readFile(dir_ + "/a"), "01234");
}

TEST_F(DownloadsTest, OneFailureFailsTheBatchAndTheOtherFileStays) {
  TestHttpServer server([](const TestRequest& r) {
    if (r.target.find("/bad") == std::string::npos) return textReply(200, "OK", "good");
    // Late, so the good item has surely started its attempt (a failure stops only those that
    // have not).
    TestReply reply = textReply(403, "Forbidden", "");
    reply.delay = 100ms;
    return reply;
  });
  Error e = downloader().downloadManager("attachment", {item("good", server), item("bad", server)});
  // The batch reports the failed item's error even though the other item succeeded; a finished
  // file is not rolled back.
  EXPECT_THAT(e.message(), ::testing::StartsWith("403 Forbidden -- URL="));
  EXPECT_EQ(readFile(dir_ + "/good"), "good");
  EXPECT_EQ(dirEntries(), std::vector<std::string>{"good"});
}

TEST_F(DownloadsTest, TransportErrorsAndUnwritableFiles) {
  // Nothing is expected to listen on port 1, so the connection is refused. This error is not
  // marked for retry, unlike the body that breaks off. With an empty query the URL has no "?".
  downloadItem refused{"a", "http", {"127.0.0.1:1"}, "/x", "", dir_ + "/a"};
  Downloader::Attempt a = downloader().downloadOneItem("attachment", refused);
  EXPECT_FALSE(a.retry);
  EXPECT_THAT(a.error.message(), ::testing::EndsWith(" -- URL=http://127.0.0.1:1/x"));
  EXPECT_TRUE(dirEntries().empty());

  // The parent directory does not exist. The host is unreachable as well, so the creation error
  // shows that the output file is opened before the request is made.
  downloadItem unwritable{"b", "http", {"127.0.0.1:1"}, "/x", "", dir_ + "/missing/b"};
  a = downloader().downloadOneItem("attachment", unwritable);
  EXPECT_FALSE(a.retry);
  EXPECT_THAT(a.error.message(), ::testing::StartsWith("Error creating: "));
}

}  // namespace
}  // namespace wdl::exec
