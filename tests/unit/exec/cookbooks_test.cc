#include "exec/cookbooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "exec/attachments.h"
#include "exec/untar.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "unit/net/test_http_server.h"

namespace wdl::exec {
namespace {

namespace fs = std::filesystem;
using wdl::testing::readFile;
using wdl::testing::TestHttpServer;
using wdl::testing::TestRequest;
using wdl::testing::textReply;

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}
// ASSERT_EQ needs a function returning void, and on failure it returns from this helper alone, so
// the calling test goes on with the failure recorded.
void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = os::defaultOs().makeTempDir("", "wdl-cookbooks-test-");
    ASSERT_TRUE(dir.ok());
    root_ = *dir;
    fs::create_directories(spool_ = root_ + "/spool");
    fs::create_directories(src_ = root_ + "/src");
    fs::create_directories(outside_ = root_ + "/outside");
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_, spool_, src_, outside_;
};

TEST_F(SpoolTest, UntarWritesOnlyRegularFilesInsideTheDirectory) {
  sh("cd " + src_ +
     " && mkdir -p d/sub && echo one > d/sub/one.ps1 && echo two > two.ps1 && "
     "chmod 4755 two.ps1 && ln -s " +
     outside_ +
     " lnk && ln two.ps1 hard.ps1 && "
     "mkdir lnkdir && echo evil > lnkdir/evil && echo abs > " +
     outside_ +
     "/abs && "
     "echo up > up && "
     "tar -cPf " +
     spool_ + "/c1.tar d two.ps1 hard.ps1 lnk lnkdir/evil " + outside_ +
     "/abs up "
     "--transform 's,^lnkdir,lnk,;s,^up$,../up,'");
  testing::LogCapture log;
  Result<int> count = untar(os::defaultOs(), spool_ + "/c1");
  ASSERT_TRUE(count.ok()) << count.error().message();
  EXPECT_EQ(*count, 3);  // d/sub/one.ps1, two.ps1 and lnk/evil (as a plain directory)
  EXPECT_EQ(readFile(spool_ + "/c1/d/sub/one.ps1"), "one\n");
  EXPECT_EQ(readFile(spool_ + "/c1/two.ps1"), "two\n");
  struct stat st {};
  ASSERT_EQ(::stat((spool_ + "/c1/two.ps1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // no setuid bit
  EXPECT_FALSE(fs::exists(spool_ + "/c1/hard.ps1"));
  EXPECT_FALSE(fs::is_symlink(spool_ + "/c1/lnk"));
  EXPECT_EQ(readFile(spool_ + "/c1/lnk/evil"), "evil\n");
  EXPECT_FALSE(fs::exists(outside_ + "/evil"));
  EXPECT_FALSE(fs::exists(spool_ + "/up"));
  EXPECT_FALSE(fs::exists(root_ + "/up"));
  std::vector<std::string> spoolEntries;
  for (const auto& e : fs::directory_iterator(spool_)) spoolEntries.push_back(e.path().filename().string());
  std::sort(spoolEntries.begin(), spoolEntries.end());
  EXPECT_EQ(spoolEntries, (std::vector<std::string>{"c1", "c1.tar"}));  // no temporary left
}

TEST_F(SpoolTest, BrokenArchivesLeaveNoDirectory) {
  // The first 20000 bytes hold a complete 512-byte header for big and 19488 of its 300000 bytes,
  // so extraction starts normally and hits the end in the middle of a file. text.tar fails
  // earlier, being shorter than one header.
  sh("head -c 300000 /dev/urandom > " + src_ + "/big && tar -cf " + root_ + "/full.tar -C " + src_ +
     " big && head -c 20000 " + root_ + "/full.tar > " + spool_ + "/trunc.tar");
  writeFile(spool_ + "/text.tar", "this is not an archive\n");
  for (const char* name : {"trunc", "text"}) {
    Result<int> count = untar(os::defaultOs(), spool_ + "/" + name);
    EXPECT_FALSE(count.ok()) << name;
    EXPECT_THAT(count.error().message(), ::testing::HasSubstr(spool_ + "/" + name));
    EXPECT_FALSE(fs::exists(spool_ + "/" + name)) << name;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(spool_), {}), 2);
  EXPECT_EQ(untar(os::defaultOs(), spool_ + "/none").error().message(),
            "open " + spool_ + "/none.tar: no such file or directory");
}

// Members are destroyed in reverse order of declaration, so cookbooks_ goes before downloader_,
// and downloader_ before the client, clock and tokens it points to. Keep that order when adding
// members.
class CookbookFlowTest : public SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    net::HttpClientOptions options;
    options.caFile = server_.caFile();
    http_ = std::make_unique<net::HttpClient>(options);
    DownloaderDeps deps;
    deps.http = http_.get();
    deps.clock = &clock_;
    deps.tokens = &tokens_;
    downloader_ = std::make_unique<Downloader>(std::move(deps));
    cookbooks_ = std::make_unique<Cookbooks>(os::defaultOs(), *downloader_, spool_, debug_);
    sh("cd " + src_ +
       " && mkdir -p recipes && echo 'echo web' > recipes/web.ps1 && "
       "echo a > setup.ps1 && echo b > setup.sh && tar -cf " +
       root_ + "/cb.tar recipes setup.ps1 setup.sh");
    archive_ = readFile(root_ + "/cb.tar");
  }
  static CookbookSequence sequence(std::vector<Cookbook> cookbooks) {
    CookbookSequence s;
    for (Cookbook& c : cookbooks) s.Positions.push_back({"", std::move(c)});
    return s;
  }

  // The handler reads archive_ at request time, so the server can start before SetUp fills it.
  TestHttpServer server_{[this](const TestRequest& r) {
                           if (r.target == "/cookbooks/cb1?sig=abc")
                             return textReply(200, "OK", archive_);
                           if (r.target == "/att/file?sig=1")
                             return textReply(200, "OK", "attached");
                           return textReply(404, "Not Found", "");
                         },
                         true};
  std::string archive_;
  std::unique_ptr<net::HttpClient> http_;
  FakeClock clock_;
  DownloadTokens tokens_;
  DebugCookbookPath debug_;
  std::unique_ptr<Downloader> downloader_;
  std::unique_ptr<Cookbooks> cookbooks_;
};

TEST_F(CookbookFlowTest, DownloadsUnpacksOnceAndFindsRecipes) {
  std::vector<CookbookSequence> seqs = {sequence({{"cb1?sig=abc", "", "web"}})};
  {
    testing::LogCapture log;
    ASSERT_TRUE(cookbooks_->downloadCookbooks(seqs, {server_.hostPort()}).ok());
    EXPECT_TRUE(log.contains("    Downloading 1 cookbooks into " + spool_));
    EXPECT_TRUE(log.contains("    Unarchiving cookbook " + spool_ + "/cb1"));
    EXPECT_TRUE(log.contains("      Extracted 3 files"));
  }
  {
    // The second call finds both the archive and the expanded directory in place and skips each
    // step, so the server still has one request below.
    testing::LogCapture log;
    ASSERT_TRUE(cookbooks_->downloadCookbooks(seqs, {server_.hostPort()}).ok());
    EXPECT_TRUE(log.contains("        Skipping existing cookbook web\n"));
    EXPECT_TRUE(log.contains("    Skipping already expanded cookbook " + spool_ + "/cb1\n"));
  }
  EXPECT_EQ(server_.requests().size(), 1u);

  testing::LogCapture log;
  EXPECT_EQ(*cookbooks_->findCookbookRecipe("web::recipes/web.ps1", seqs),
            spool_ + "/cb1/recipes/web.ps1");
  // Without an extension the name is completed as setup.*, which matches setup.ps1 and setup.sh;
  // the first, setup.ps1, is taken.
  EXPECT_EQ(*cookbooks_->findCookbookRecipe("web::setup", seqs), spool_ + "/cb1/setup.ps1");
  EXPECT_TRUE(log.contains("    Cookbook: web, Script: setup"));
  EXPECT_TRUE(log.contains("      Searching " + spool_ + "/cb1/setup.*"));
  EXPECT_TRUE(log.contains("        Oops, got 2 matches, using first one"));
  EXPECT_EQ(cookbooks_->findCookbookRecipe("web::missing", seqs).error().message(),
            "Cannot find web::missing");
  // The path would lead back to an existing file, spool_/cb1/setup.ps1, so the error shows that
  // ".." is refused in itself. The message is the same as for a missing recipe.
  EXPECT_EQ(cookbooks_->findCookbookRecipe("web::../cb1/setup.ps1", seqs).error().message(),
            "Cannot find web::../cb1/setup.ps1");
  for (const char* bad : {"web", "web::", "web:setup"})
    EXPECT_EQ(cookbooks_->findCookbookRecipe(bad, seqs).error().message(),
              std::string("Cannot parse ") + bad + " into cookbook::recipe names");

  // A debug cookbook of the same name wins.
  fs::create_directories(root_ + "/debug/web");
  // other is created after web but comes first in the sequence, so the entries come out in name
  // order. plainfile is not a directory and gives no entry, which leaves two positions.
  fs::create_directories(root_ + "/debug/other");
  writeFile(root_ + "/debug/web/setup.ps1", "debug");
  writeFile(root_ + "/debug/plainfile", "x");
  debug_.set(root_ + "/debug");
  auto debugSeq = cookbooks_->genDebugCookbookSequence();
  ASSERT_EQ(debugSeq.size(), 1u);
  EXPECT_EQ(debugSeq[0].Paths, std::vector<std::string>{"."});
  ASSERT_EQ(debugSeq[0].Positions.size(), 2u);
  EXPECT_EQ(debugSeq[0].Positions[0].Cookbook->Name, "other");
  EXPECT_EQ(debugSeq[0].Positions[1].Cookbook->Name, "web");
  // seqs still holds just the downloaded cookbook, so the lookup consults debug_ by itself, and
  // the path set after cookbooks_ was built takes effect.
  EXPECT_EQ(*cookbooks_->findCookbookRecipe("web::setup.ps1", seqs),
            root_ + "/debug/web/setup.ps1");
  // An unclosed bracket is a malformed glob pattern. It yields an empty sequence and a log line
  // instead of an error to the caller.
  debug_.set(root_ + "/[bad");
  EXPECT_TRUE(cookbooks_->genDebugCookbookSequence().empty());
  EXPECT_TRUE(log.contains("debug cookbook dir leads to invalid glob pattern " + root_ +
                           "/[bad/*: syntax error in pattern"));
}

TEST_F(CookbookFlowTest, BadTokensIdsAndMissingServersFailBeforeAnyDownload) {
  struct Case {
    std::string token;
    std::vector<std::string> servers;
    std::string error;
  } cases[] = {
      {"cb1", {"h"}, "Cookbook web has a download token without \"?\" (expected id?query)"},
      {"../cb1?sig=abc", {"h"}, "Refusing cookbook id \"../cb1\": not a plain file name"},
      {"cb1?sig=abc", {}, "No download servers given for 1 cookbooks"},
  };
  for (const Case& c : cases) {
    Error e = cookbooks_->downloadCookbooks({sequence({{c.token, "", "web"}})}, c.servers);
    EXPECT_EQ(e.message(), c.error);
  }
  EXPECT_TRUE(server_.requests().empty());
  testing::LogCapture log;
  EXPECT_TRUE(cookbooks_->downloadCookbooks({}, {}).ok());
  EXPECT_TRUE(log.contains("    No cookbooks to download"));
}

TEST_F(CookbookFlowTest, AttachmentsAreCachedByEtagAndLinkedIntoEachScriptDirectory) {
  std::string url = server_.url("/att/file?sig=1");
  std::vector<ScrivletAttachment> atts = {{url, "data.txt", "etag1", "", ""},
                                          {url, "copy.txt", "etag1", "", ""},
                                          {url + "&again", "third.txt", "etag1", "", ""}};
  testing::LogCapture log;
  ASSERT_TRUE(downloadAttachments(*downloader_, spool_, atts).ok());
  EXPECT_TRUE(log.contains("    Downloading 1 attachments into " + spool_));
  EXPECT_EQ(server_.requests().size(), 1u);  // one Etag, one fetch
  EXPECT_EQ(readFile(spool_ + "/etag1"), "attached");
  for (const char* dir : {"/s1", "/s2"}) {
    fs::create_directories(root_ + dir);
    writeFile(root_ + dir + "/data.txt", "stale");
    ASSERT_TRUE(linkAttachments(spool_, atts, root_ + dir).ok());
    EXPECT_EQ(readFile(root_ + dir + "/data.txt"), "attached");
    EXPECT_EQ(readFile(root_ + dir + "/copy.txt"), "attached");
    EXPECT_EQ(readFile(root_ + dir + "/third.txt"), "attached");
  }
  EXPECT_TRUE(
      log.contains("    Linking attachment " + root_ + "/s1/data.txt -> " + spool_ + "/etag1\n"));
  EXPECT_EQ(fs::hard_link_count(spool_ + "/etag1"), 7u);

  EXPECT_EQ(linkAttachments(spool_, {{url, "x", "absent", "", ""}}, root_ + "/s1").message(),
            "link " + spool_ + "/absent " + root_ + "/s1/x: no such file or directory");
  EXPECT_TRUE(downloadAttachments(*downloader_, spool_, {}).ok());
  EXPECT_TRUE(log.contains("    No attachments to download"));
  EXPECT_EQ(downloadAttachments(*downloader_, spool_, {{"http://[bad", "f", "e", "", ""}})
                .message()
                .rfind("Cannot parse download URL http://[bad : ", 0),
            0u);
}

TEST_F(CookbookFlowTest, AttachmentNamesThatLeaveTheSpoolAreRefused) {
  // This URL would be answered with 200, so the empty request list at the end shows that names are
  // checked before fetching. Both names become part of a path: the Etag in the spool, the file
  // name in the script directory.
  std::string url = server_.url("/att/file?sig=1");
  EXPECT_EQ(downloadAttachments(*downloader_, spool_, {{url, "../x", "e", "", ""}}).message(),
            "Refusing attachment file name \"../x\": not a plain file name");
  EXPECT_EQ(downloadAttachments(*downloader_, spool_, {{url, "f", "/etc/e", "", ""}}).message(),
            "Refusing attachment Etag \"/etc/e\": not a plain file name");
  EXPECT_FALSE(linkAttachments(spool_, {{url, "..", "e", "", ""}}, root_).ok());
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace wdl::exec
