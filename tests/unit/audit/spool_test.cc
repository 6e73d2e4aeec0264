// The audit spool: the reader's clean prefix, an entry's text surviving a crash of the agent, the
// cap, and a disk that refuses the spool.
#include "audit/spool.h"

#include <gtest/gtest.h>
#include <unistd.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include <filesystem>

#include "audit/daemon.h"
#include "audit/spool_file.h"
#include "support/eventually.h"
#include "support/fake_client.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "unit/audit/fake_platform.h"
#include "unit/audit/test_support.h"

namespace wdl::audit {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatform;
using testing::PrintCapture;
using wdl::testing::eventually;
using wdl::testing::FakeClient;
using wdl::testing::LogCapture;

constexpr const char* kHref = "/api/clouds/1/instances/ABC";

// A file of every kind of record; its last record is `last`.
std::string fileWith(const std::string& last) {
  return spoolRecord(SpoolRecordType::Start, "") + spoolIdRecord(7) +
         spoolRecord(SpoolRecordType::Summary, "job") +
         spoolRecord(SpoolRecordType::Text, "line one\n") +
         spoolAckedRecord(SpoolRecordType::Acked, 4, 104, 1) + last;
}

TEST(AuditSpoolFileTest, ATornOrCorruptLastRecordIsDroppedWhole) {
  const std::string last = spoolRecord(SpoolRecordType::Text, "line two\n");
  const std::string whole = fileWith(last);
  SpooledEntry full = readSpoolFile(whole);
  ASSERT_TRUE(full.valid);
  EXPECT_EQ(full.id, 7u);
  EXPECT_EQ(full.summary, "job");
  EXPECT_FALSE(full.summaryPending);
  EXPECT_EQ(full.text, " one\nline two\n");
  EXPECT_EQ(full.offset, 104u);
  EXPECT_EQ(full.cleanBytes, whole.size());

  const size_t before = whole.size() - last.size();
  for (size_t cut = before; cut < whole.size(); ++cut) {
    SpooledEntry e = readSpoolFile(std::string_view(whole).substr(0, cut));
    EXPECT_EQ(e.text, " one\n") << "cut at " << cut;
    EXPECT_EQ(e.cleanBytes, before) << "cut at " << cut;
    EXPECT_EQ(e.id, 7u);
  }
  for (size_t at : {before + 4, before + 8, whole.size() - 1}) {  // checksum, type, payload
    std::string bad = whole;
    bad[at] ^= 0x20;
    SpooledEntry e = readSpoolFile(bad);
    EXPECT_EQ(e.text, " one\n") << "byte " << at;
    EXPECT_EQ(e.cleanBytes, before) << "byte " << at;
  }
  EXPECT_FALSE(readSpoolFile("not a spool file at all").valid);
  EXPECT_FALSE(readSpoolFile("").valid);
}

class AuditSpoolTest : public ::testing::Test {
 protected:
  AuditSpoolTest()
      : dir_((std::filesystem::temp_directory_path() /
              ("audit-spool-test-" + std::to_string(::getpid())))
                 .string()) {
    std::filesystem::remove_all(dir_);
  }
  ~AuditSpoolTest() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<Daemon> daemon(bool connected, uint64_t cap = 64 << 20) {
    auto d = Daemon::NewDaemon(&clock_, printed_.fn());
    d->UseSpool(os::defaultOs(), dir_, cap);
    if (connected) connect(*d);
    return d;
  }
  void connect(Daemon& d) {
    d.SetClient(client_);
    d.SetSelfHref(kHref);
  }
  // The unacknowledged text of every file in the spool, as a reader finds it now.
  std::string spooledText() const {
    std::string text;
    std::error_code ec;
    for (auto& f : std::filesystem::directory_iterator(dir_, ec)) {
      Result<std::optional<std::string>> bytes =
          os::defaultOs().readFileIfExists(f.path().string());
      if (bytes.ok() && *bytes) text += readSpoolFile(**bytes).text;
    }
    return text;
  }
  size_t files() const {
    size_t n = 0;
    std::error_code ec;
    for ([[maybe_unused]] auto& f : std::filesystem::directory_iterator(dir_, ec)) ++n;
    return n;
  }

  LogCapture log_;
  FakeClock clock_;
  FakePlatform platform_;
  PrintCapture printed_;
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>(platform_.handler(), &clock_);
  const std::string dir_;
};

// The agent dies with text not yet sent (here: before it ever had a connection, and after a part
// was acknowledged); the next agent sends every line once, in order, and then removes the files.
TEST_F(AuditSpoolTest, TextOfADeadAgentReachesThePlatformOnceAfterTheRestart) {
  uint64_t sentId = 0;
  {
    auto d = daemon(true);
    auto sent = d->NewAuditEntry("sent in part");
    sent->WriteString("first line\n");
    ASSERT_TRUE(
        eventually([&] { return sent->Id() != 0 && platform_.textSize(sent->Id()) == 11; }));
    sentId = sent->Id();
    d->SetClient(nullptr);  // the next writes stay unsent
    sent->WriteString("second line\n");
    auto held = d->NewAuditEntry("never sent");
    held->WriteString("held 1\n");
    held->WriteString("held 2\n");
    // The spool's thread writes the text out by itself, without waiting for an upload or a stop.
    EXPECT_TRUE(
        eventually([&] { return spooledText().find("held 1\nheld 2\n") != std::string::npos; }));
    d->Stop();  // what a crash leaves: the files, no flush
  }
  ASSERT_EQ(files(), 2u);
  auto d = daemon(false);
  EXPECT_TRUE(log_.contains("Resumed 2 audit entries with 26 bytes of text from the audit spool"))
      << log_.text();
  connect(*d);
  ASSERT_TRUE(eventually([&] { return platform_.textSize(sentId) == 23; }));
  EXPECT_EQ(platform_.entry(sentId).text, "first line\nsecond line\n");
  ASSERT_TRUE(eventually([&] { return platform_.entries().size() == 2; }));
  const FakePlatform::Entry held = (--platform_.entries().end())->second;
  ASSERT_TRUE(
      eventually([&] { return (--platform_.entries().end())->second.text == "held 1\nheld 2\n"; }));
  EXPECT_EQ(held.summary, "never sent");
  EXPECT_EQ(platform_.offsetErrors(), 0);
  EXPECT_TRUE(eventually([&] { return files() == 0; })) << "the resumed entries' files stay";
  d->Stop();
}

// An append whose answer never came: the platform may hold it or not. Here it does, and the
// restarted agent continues after it instead of sending it again.
TEST_F(AuditSpoolTest, AnAppendSentButNotAcknowledgedIsNeitherDoubledNorLost) {
  std::filesystem::create_directories(dir_);
  {
    auto d = daemon(true);
    auto ae = d->NewAuditEntry("job");
    ASSERT_TRUE(eventually([&] { return ae->Id() != 0; }));
    d->Stop();
  }
  const uint64_t id = platform_.entries().begin()->first;
  // What the spool says once the append of "landed\n" was sent, and what the platform holds.
  const std::string file = spoolRecord(SpoolRecordType::Start, "") + spoolIdRecord(id) +
                           spoolRecord(SpoolRecordType::Summary, "job") +
                           spoolAckedRecord(SpoolRecordType::Acked, 0, 0, 1) +
                           spoolRecord(SpoolRecordType::Text, "landed\n") +
                           spoolAckedRecord(SpoolRecordType::Sent, 7, 7, 1) +
                           spoolRecord(SpoolRecordType::Text, "after\n");
  for (auto& f : std::filesystem::directory_iterator(dir_)) std::filesystem::remove(f.path());
  {
    std::FILE* out = std::fopen((dir_ + "/0000000000000001-1-1.spool").c_str(), "wb");
    ASSERT_TRUE(out);
    std::fwrite(file.data(), 1, file.size(), out);
    std::fclose(out);
  }
  ASSERT_TRUE(
      platform_
          .handle(wdl::testing::PostView{"/api/audit_entries/" + std::to_string(id) + "/append",
                                         "",
                                         "offset=0&detail=landed%0A",
                                         {}})
          .ok());
  auto d = daemon(true);
  ASSERT_TRUE(eventually([&] { return platform_.textSize(id) == 13; }));
  EXPECT_EQ(platform_.entry(id).text, "landed\nafter\n");
  d->Stop();
}

// Group commit: what writers add goes to the file without waiting for an upload, and a file is
// flushed once a second after its first write since the last flush, or by an upload before that
// (after which the second's flush has nothing left to do).
TEST_F(AuditSpoolTest, WritesReachTheFileAtOnceAndAreFlushedOnceASecondOrByAnUpload) {
  wdl::testing::ManualClock clock;
  Spool spool(os::defaultOs(), clock, dir_, 1 << 20, [](std::string) {});
  ASSERT_FALSE(spool.start());
  Result<std::shared_ptr<SpoolFile>> made = spool.create(spoolRecord(SpoolRecordType::Start, ""));
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::shared_ptr<SpoolFile> file = *made;
  EXPECT_EQ(spool.syncs(), 1u);  // a new file is flushed at once
  for (const char* line : {"one\n", "two\n", "three\n"}) {
    ASSERT_FALSE(file->append(spoolRecord(SpoolRecordType::Text, line)));
  }
  EXPECT_TRUE(eventually([&] { return spooledText() == "one\ntwo\nthree\n"; })) << spooledText();
  ASSERT_TRUE(clock.waitBlocked(1));  // the writing thread waits for the flush
  clock.advance(999ms);
  ASSERT_TRUE(clock.waitBlocked(1));
  EXPECT_EQ(spool.syncs(), 1u);
  clock.advance(1ms);
  EXPECT_TRUE(eventually([&] { return spool.syncs() == 2; })) << spool.syncs();
  ASSERT_FALSE(file->sync());  // nothing new: no flush
  EXPECT_EQ(spool.syncs(), 2u);

  ASSERT_FALSE(file->append(spoolRecord(SpoolRecordType::Text, "four\n")));
  ASSERT_FALSE(file->sync());  // an upload's
  EXPECT_EQ(spool.syncs(), 3u);
  EXPECT_EQ(spooledText(), "one\ntwo\nthree\nfour\n");
  clock.release();
  spool.stop();
  EXPECT_EQ(spool.syncs(), 3u);
}

// At the cap the files of closed entries go first, oldest first, each with a line in the log; an
// open entry's text is never dropped for another's, and when only open entries are left the writer
// carries on in memory. Nothing of any entry's text is lost while the agent runs.
TEST_F(AuditSpoolTest, AtTheCapTheOldestClosedEntriesLeaveTheSpoolFirst) {
  auto d = daemon(true, 5000);
  auto older = d->NewAuditEntry("older");
  older->WriteString("first\n");
  ASSERT_TRUE(eventually([&] { return older->Id() != 0 && platform_.textSize(older->Id()) == 6; }));
  const uint64_t olderId = older->Id();
  d->SetClient(nullptr);  // from here on nothing is acknowledged
  const std::string a(1500, 'a'), b(1500, 'b'), c(2000, 'c');
  older->WriteString(a);
  older->Close();
  auto newer = d->NewAuditEntry("newer");
  newer->WriteString(b);
  newer->Close();
  auto open = d->NewAuditEntry("open");
  ASSERT_EQ(files(), 3u);

  open->WriteString(c);  // passes the cap: the older entry's file goes
  const std::string olderLine = "bytes of closed audit entry " + std::to_string(olderId) +
                                " from it, whose text not yet sent is now kept in memory only";
  ASSERT_TRUE(eventually([&] { return log_.contains(olderLine); })) << log_.text();
  EXPECT_TRUE(log_.contains("The audit spool is at its cap of 5000 bytes: dropped "))
      << log_.text();
  EXPECT_FALSE(log_.contains("a closed audit entry not yet created"));
  EXPECT_EQ(files(), 2u);

  open->WriteString(c);  // then the newer one's
  ASSERT_TRUE(eventually([&] { return log_.contains("a closed audit entry not yet created"); }));
  EXPECT_EQ(files(), 1u);

  open->WriteString(c);  // only the open entry is left: it carries on in memory
  ASSERT_TRUE(eventually([&] { return log_.contains("its text is kept in memory only"); }));
  EXPECT_EQ(files(), 0u);
  older->WriteString("after the drop\n");  // an entry out of the spool says nothing more

  connect(*d);
  ASSERT_TRUE(eventually([&] { return platform_.entries().size() == 3; }));
  ASSERT_TRUE(eventually([&] {
    return platform_.textSize(olderId) == 6 + a.size() + 15 &&
           platform_.textSize(newer->Id()) == b.size() &&
           platform_.textSize(open->Id()) == 3 * c.size();
  }));
  EXPECT_EQ(platform_.entry(olderId).text, "first\n" + a + "after the drop\n");
  EXPECT_EQ(platform_.entry(newer->Id()).text, b);
  EXPECT_EQ(platform_.entry(open->Id()).text, c + c + c);
  const std::string logged = log_.text();
  for (const char* once : {"kept in memory only, the spool", "a closed audit entry not yet"}) {
    EXPECT_EQ(logged.find(once), logged.rfind(once)) << once;
  }
  EXPECT_EQ(logged.find(olderLine), logged.rfind(olderLine));
  d->Stop();
}

#ifndef _WIN32
// A disk that refuses the spool (a file size limit here, which only POSIX can set on a process)
// holds up neither the writer nor the entry: its text goes out from memory, and the log says so
// once.
TEST_F(AuditSpoolTest, ARefusedSpoolLeavesTheEntryInMemory) {
  auto d = daemon(true);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto ae = d->NewAuditEntry("big");
  std::string want;
  for (int i = 0; i < 200; ++i) {
    const std::string line = "line " + std::to_string(i) + " of a script that writes a lot\n";
    ae->WriteString(line);
    want += line;
  }
  // The spool's thread writes what the writer gave; the entry learns of the refusal before its
  // next upload at the latest.
  const bool logged = eventually([&] { return log_.contains("its text is kept in memory only"); });
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &previous, nullptr), 0);
  ASSERT_TRUE(logged) << log_.text();
  ASSERT_TRUE(
      eventually([&] { return ae->Id() != 0 && platform_.textSize(ae->Id()) == want.size(); }));
  EXPECT_EQ(platform_.entry(ae->Id()).text, want);
  const std::string text = log_.text();
  EXPECT_EQ(text.find("kept in memory only"), text.rfind("kept in memory only"));
  d->Stop();
}
#endif

}  // namespace
}  // namespace wdl::audit
