#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include "audit/audit_entry_stream.h"
#include "audit/daemon.h"
#include "audit/log_entry.h"
#include "audit/pending_detail.h"
#include "support/eventually.h"
#include "support/fake_client.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "unit/audit/daemon_peer.h"
#include "unit/audit/fake_platform.h"
#include "unit/audit/test_support.h"

namespace wdl::audit {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatform;
using testing::formValue;
using testing::parseForm;
using testing::PrintCapture;
using testing::RecordingWriter;
using wdl::testing::created;
using wdl::testing::eventually;
using wdl::testing::FakeClient;
using wdl::testing::LogCapture;
using wdl::testing::ManualClock;
using wdl::testing::PostView;
using wdl::testing::RecordedPost;
using wdl::testing::reply;

constexpr const char* kHref = "/api/clouds/1/instances/ABC";

// Text whose every window is distinct enough to show which bytes were kept.
std::string pattern(size_t n, uint32_t seed = 1) {
  // The standard fixes the sequence of mt19937 for a seed, so the text is the same on every run.
  std::mt19937 rng(seed);
  std::string s(n, ' ');
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

// The marker is 49 bytes and counts towards the limit: 524,288 of head, 49 of marker and 524,239
// of tail make 1,048,576. One byte over the limit therefore already drops 50 bytes of text.
TEST(AuditDetailTest, PrepareDetailKeepsHeadMarkerAndTail) {
  EXPECT_EQ(prepareDetail(std::string(kMaxDetail, 'x')).size(), kMaxDetail);  // not cut
  for (size_t n : {kMaxDetail + 1, size_t{2'000'000}}) {
    std::string in = pattern(n);
    std::string out = prepareDetail(in);
    ASSERT_EQ(out.size(), 1'048'576u) << n;
    EXPECT_EQ(out.substr(0, 524'288), in.substr(0, 524'288));
    EXPECT_EQ(out.substr(524'288, kDetailCutMarker.size()),
              "\n\n!!! audit entry text skipped in Wendrel10 !!!\n\n");
    EXPECT_EQ(out.substr(524'288 + kDetailCutMarker.size()), in.substr(n - kDetailTail));
  }
}

// The pending text must equal the cut applied after every item, whatever the item sizes.
TEST(AuditDetailTest, PendingDetailEqualsTheCutAppliedAfterEveryItem) {
  std::mt19937 rng(7);
  std::string source = pattern(6'000'000, 3);
  PendingDetail pending;
  std::string reference;
  size_t pos = 0;
  for (int step = 0; pos < source.size(); ++step) {
    size_t sizes[] = {0, 1, 17, 4096, 100'000, 300'000, 600'000};
    size_t n = std::min(sizes[rng() % 7] + rng() % 50, source.size() - pos);
    std::string_view item(source.data() + pos, n);
    pos += n;
    pending.append(item);
    // Cutting text that was cut before still leaves one marker. With a 17-byte item the text is
    // 1,048,593 bytes and the new tail starts at 524,354, which is 17 bytes past the end of the
    // old marker, so that marker and the 17 oldest tail bytes go. An empty item leaves the text
    // exactly at the limit, uncut.
    reference = prepareDetail(reference + std::string(item));
    ASSERT_EQ(pending.size(), reference.size()) << "step " << step;
    ASSERT_EQ(pending.str(), reference) << "step " << step;
  }
  pending.clear();
  EXPECT_TRUE(pending.empty());
  // A cleared text must forget the cut as well: the next item stands alone, without a marker.
  pending.append("again");
  EXPECT_EQ(pending.str(), "again");
}

// 118 bytes of head, 13 of cut mark and 118 of tail make 249. At 250 bytes, the first length cut,
// 14 bytes give way to the 13 of the mark.
TEST(AuditDetailTest, ShortenSummaryCutsFromTwoHundredFiftyBytes) {
  struct Case {
    size_t length;
    bool cut;
  } cases[] = {{0, false}, {249, false}, {250, true}, {300, true}};
  for (const Case& c : cases) {
    std::string s = pattern(c.length, 9);
    std::string out = shortenSummary(s);
    if (!c.cut) {
      EXPECT_EQ(out, s) << c.length;
      continue;
    }
    EXPECT_EQ(out.size(), 249u) << c.length;
    EXPECT_EQ(out, s.substr(0, 118) + " [...cut...] " + s.substr(c.length - 118)) << c.length;
  }
}

// An entry in virtual time (sleeps return at once) talking to a platform that rebuilds each entry
// from the offsets it receives. The client and href are handed over by connect().
class AuditEntryTest : public ::testing::Test {
 protected:
  // The client's lambda looks at handler_ on each post, so a test can set it after construction.
  // d_ is declared last and so destroyed first, before the clock, client and printer it was given.
  AuditEntryTest()
      : client_(std::make_shared<FakeClient>(
            [this](const PostView& c) { return handler_ ? handler_(c) : platform_.handle(c); },
            &clock_)),
        d_(Daemon::NewDaemon(&clock_, printed_.fn())) {}
  ~AuditEntryTest() override { d_->Stop(); }

  void connect() {
    d_->SetClient(client_);
    d_->SetSelfHref(kHref);
  }

  LogCapture log_;
  FakeClock clock_;
  FakePlatform platform_;
  FakeClient::PostHandler handler_;  // replaces the platform when set (before connect)
  PrintCapture printed_;
  std::shared_ptr<FakeClient> client_;
  std::shared_ptr<Daemon> d_;
};

TEST_F(AuditEntryTest, TextWrittenBeforeTheHandOverGoesOutInTheCreateWithTheLatestSummary) {
  auto ae = d_->NewAuditEntry("first");
  ae->UpdateSummary("second");
  ae->UpdateSummary("third");
  std::string big = pattern(2'000'000);
  ae->WriteString(big);
  d_->SetClient(client_);  // a client alone is not enough
  // Real time, in which a wrong early upload would show up; the virtual clock would not hold the
  // worker back.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(client_->uploadCount(), 0u);
  d_->SetSelfHref(kHref);

  ASSERT_TRUE(eventually([&] { return ae->Id() != 0; }));
  std::vector<RecordedPost> calls = client_->uploads();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].uri, "/api/audit_entries");
  EXPECT_EQ(calls[0].bodyType, "application/x-www-form-urlencoded");
  EXPECT_EQ(calls[0].body.rfind("audit_entry[auditee_href]=/api/clouds/1/instances/ABC"
                                "&audit_entry[summary]=third&notify=Notification"
                                "&audit_entry[detail]=",
                                0),
            0u);
  EXPECT_EQ(formValue(calls[0].body, "audit_entry[detail]"), prepareDetail(big));
  EXPECT_EQ(printed_.text(), "Audit entry created, id=" + std::to_string(ae->Id()) + "\n");
}

TEST_F(AuditEntryTest, UnregisteredIdAppendsFromOffsetZeroWithoutCreating) {
  // An entry made with an id skips the create: its held text goes to the append address of that
  // id.
  auto ae = d_->NewAuditEntryWithId(42, "resumed");
  ae->WriteString("held\r\n");
  connect();
  ASSERT_TRUE(eventually([&] { return platform_.entry(42).text == "held\n"; }));
  std::vector<RecordedPost> calls = client_->uploads();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].uri, "/api/audit_entries/42/append");
  EXPECT_EQ(calls[0].body, "offset=0&notify=Notification&summary=resumed&detail=held%0A");
  EXPECT_EQ(testing::DaemonPeer(*d_).registered(42).get(), ae.get());
}

TEST_F(AuditEntryTest, OffsetsCountDeliveredBytesAndOnlyTheTeeKeepsCarriageReturns) {
  connect();
  auto tee = std::make_shared<RecordingWriter>();
  auto ae = d_->NewAuditEntry("job");
  ae->Tee(tee);
  // Waiting for the id first keeps the create free of text, so the offsets start at 0 with the
  // first append.
  ASSERT_TRUE(eventually([&] { return ae->Id() != 0; }));
  const uint64_t id = ae->Id();

  // The second and third items split a "\r\n" between two writes, and the accented letter takes
  // two bytes, so counting characters or carriage returns by mistake would shift the later
  // offsets.
  const std::vector<std::string> writes = {"line one\r\n", "caf\xc3\xa9 \r", "\n& = % +\r\n", "",
                                           "tail"};
  std::string written, delivered;
  for (const std::string& w : writes) {
    ae->WriteString(w);
    written += w;
    for (char c : w) {
      if (c != '\r') delivered.push_back(c);
    }
    // Each text is awaited before the next write, so that writes are not joined and each non-empty
    // one has its own append: offsets 0, 9, 15 and 24, then 28 for the "100%" line.
    ASSERT_TRUE(eventually([&] { return platform_.entry(id).text == delivered; })) << w;
  }
  ae->Printf("%d%%\r\n", 100);
  written += "100%\r\n";
  delivered += "100%\n";
  ASSERT_TRUE(eventually([&] { return platform_.entry(id).text == delivered; }));
  EXPECT_EQ(tee->text(), written);
  EXPECT_EQ(platform_.offsetErrors(), 0);

  // Every append's offset is the number of bytes delivered before it.
  std::vector<uint64_t> offsets;
  uint64_t sum = 0;
  for (const RecordedPost& c : client_->uploads()) {
    if (c.uri == "/api/audit_entries") continue;
    offsets.push_back(std::stoull(formValue(c.body, "offset")));
    EXPECT_EQ(offsets.back(), sum);
    sum += formValue(c.body, "detail").size();
  }
  EXPECT_EQ(sum, delivered.size());
  EXPECT_EQ(platform_.entry(id).offsets, offsets);

  std::string longSummary = pattern(300);
  ae->UpdateSummary(longSummary);
  EXPECT_TRUE(
      eventually([&] { return platform_.entry(id).summary == shortenSummary(longSummary); }));
}

TEST_F(AuditEntryTest, WriteNeverFailsAndWorksAsTheLoggersOutput) {
  connect();
  auto ae = d_->NewAuditEntry("job");
  EXPECT_TRUE(ae->write("a\r\nb").ok());
  Logger logger;
  logger.setOutput(ae);
  logger.print("from the logger");
  ASSERT_TRUE(eventually([&] {
    std::string t = platform_.entry(ae->Id()).text;
    // True when the text ends with the message: 16 is its length with the line end. What the
    // logger puts before the message is not checked.
    return t.size() > 4 && t.rfind("from the logger\n") == t.size() - 16;
  }));
  EXPECT_EQ(platform_.entry(ae->Id()).text.substr(0, 3), "a\nb");
}

TEST_F(AuditEntryTest, TeeFailureGoesToStandardErrorAndTheTextStillGoesOut) {
  auto tee = std::make_shared<RecordingWriter>();
  tee->setFail(true);
  auto ae = d_->NewAuditEntry("job");
  ae->Tee(tee);
  ::testing::internal::CaptureStderr();
  // Still without a client, the entry has id 0, and that is the number in the report. The report
  // is written before WriteString() returns, or the capture would miss it.
  ae->WriteString("kept\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to tee.Write() audit entry 0\n");
  connect();
  EXPECT_TRUE(
      eventually([&] { return ae->Id() != 0 && platform_.entry(ae->Id()).text == "kept\n"; }));
}

// The spacing of the create attempts themselves. Time moves on only once the worker has gone back
// to sleep, so neither the refill task's sleeps nor the machine's speed can shift an attempt.
TEST_F(AuditEntryTest, CreateBacksOffFromOneSecondDoublingToFiveMinutes) {
  ManualClock clock;
  std::mutex mu;
  std::thread::id worker;
  int failures = 11;  // only the worker calls the handler
  auto client = std::make_shared<FakeClient>(
      [&](const PostView& c) -> Result<net::ResponsePtr> {
        {
          std::lock_guard<std::mutex> lock(mu);
          worker = std::this_thread::get_id();
        }
        // Counts creates only: the first 11 fail and the 12th reaches the platform, which gives 11
        // gaps to compare.
        if (c.uri == "/api/audit_entries" && failures-- > 0) {
          return reply(500, "500 Internal Server Error");
        }
        return platform_.handle(c);
      },
      &clock);
  auto d = Daemon::NewDaemon(&clock, printed_.fn());
  d->SetClient(client);
  d->SetSelfHref(kHref);
  const Clock::TimePoint t0 = clock.now();
  auto ae = d->NewAuditEntry("job");
  ae->WriteString("first words\n");
  ASSERT_TRUE(eventually([&] { return client->uploadCount() > 0; }));
  const std::thread::id workerThread = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return worker;
  }();

  // The gaps add up to 1111 s (511 s of doubling, then twice 300 s), so 1200 steps of one second
  // are enough, and a create that never succeeds fails the test instead of looping on.
  for (int step = 0; ae->Id() == 0; ++step) {
    ASSERT_LT(step, 1200) << "still not created";
    // A limit of 0 ms only looks at the clock's state, so the wait also ends when the worker has
    // created the entry and does not sleep again.
    ASSERT_TRUE(
        eventually([&] { return ae->Id() != 0 || clock.waitForThreadAsleep(workerThread, 0ms); }));
    if (ae->Id() == 0) clock.advance(1s);
  }
  std::vector<Clock::Duration> gaps;
  std::vector<RecordedPost> calls = client->uploads();
  ASSERT_EQ(calls.size(), 12u);
  EXPECT_EQ(calls[0].at, t0);
  for (size_t i = 1; i < calls.size(); ++i) gaps.push_back(calls[i].at - calls[i - 1].at);
  // Twice 256 s would be 512 s, which the limit brings down to 300 s.
  std::vector<Clock::Duration> want = {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s};
  EXPECT_EQ(gaps, want);
  EXPECT_EQ(platform_.entry(ae->Id()).text, "first words\n");
  // Tasks may still sleep on this clock, which nothing moves any more; release() lets them run out
  // before the daemon is stopped.
  clock.release();
  d->Stop();
}

// Where upload failures are reported: the log entry prints them (it must never log about itself),
// every other entry logs them.
class AuditFailureRoutingTest : public AuditEntryTest,
                                public ::testing::WithParamInterface<bool> {};

TEST_P(AuditFailureRoutingTest, FailuresGoToPrintfForTheLogEntryAndToTheLoggerOtherwise) {
  const bool isLog = GetParam();
  // Each counter moves on with every attempt: the first two fail in different ways and later ones
  // fall through to the platform, so each of the four reports arises once.
  int creates = 0, appends = 0;
  handler_ = [&](const PostView& c) -> Result<net::ResponsePtr> {
    if (c.uri == "/api/audit_entries") {
      switch (creates++) {
        case 0:
          return reply(500, "500 Internal Server Error");
        case 1:
          return created("https://pallix.test/api/elsewhere/5");
      }
    } else {
      switch (appends++) {
        case 0:
          return Error::New("connection refused");
        case 1:
          return reply(503, "503 Service Unavailable");
      }
    }
    return platform_.handle(c);
  };
  auto ae = d_->NewAuditEntry("job");
  ae->SetLog(isLog);
  EXPECT_EQ(ae->IsLog(), isLog);
  connect();
  ASSERT_TRUE(eventually([&] { return ae->Id() != 0; }));
  // Written after the create, so it has to go out as an append and meets the append failures.
  ae->WriteString("more\n");
  ASSERT_TRUE(eventually([&] { return platform_.entry(ae->Id()).text == "more\n"; }));

  const std::vector<std::string> reports = {
      "Error creating audit entry: expected 201 got 500 Internal Server Error\n",
      "Error creating audit entry: cannot parse href: https://pallix.test/api/elsewhere/5\n",
      "Error appending to audit entry: connection refused\n",
      "Error appending to audit entry: expected 204 got 503 Service Unavailable\n",
  };
  if (!isLog) {
    // The logging task writes them shortly after.
    ASSERT_TRUE(eventually([&] { return log_.text().find(reports.back()) != std::string::npos; }));
  }
  const std::string printed = printed_.text(), logged = log_.text();
  const std::string& expectedIn = isLog ? printed : logged;
  const std::string& notIn = isLog ? logged : printed;
  size_t from = 0;
  // Each search starts where the last report was found, so the order is checked as well; a missing
  // report leaves the start where it is.
  for (const std::string& r : reports) {
    size_t at = expectedIn.find(r, from);
    EXPECT_NE(at, std::string::npos) << r;
    from = at == std::string::npos ? from : at;
  }
  EXPECT_EQ(notIn.find("Error"), std::string::npos) << notIn;
  if (!isLog) {
    EXPECT_NE(logged.find(" Error appending to audit entry: connection refused\n"),
              std::string::npos)
        << "not a log line";
  }
}

INSTANTIATE_TEST_SUITE_P(LogEntryOrNot, AuditFailureRoutingTest, ::testing::Bool());

TEST_F(AuditEntryTest, LogEntryIsNamedTeedAndFeedsTheLogger) {
  Logger logger;
  auto console = std::make_shared<RecordingWriter>();
  auto ae = startLogAuditEntry(*d_, "10.0.0", 4242, console, logger);
  EXPECT_TRUE(ae->IsLog());
  logger.print("to console");
  // The console has the line as soon as print() returns: the tee is written in the same call and
  // does not wait for a client.
  EXPECT_NE(console->text().find(" to console\n"), std::string::npos);

  auto file = std::make_shared<RecordingWriter>();
  // A second Tee() takes the place of the first, so later lines leave the console and go to the
  // file instead.
  ae->Tee(file);
  logger.print("to file");
  EXPECT_EQ(console->text().find("to file"), std::string::npos);
  EXPECT_NE(file->text().find(" to file\n"), std::string::npos);

  connect();
  ASSERT_TRUE(eventually([&] {
    return ae->Id() != 0 && platform_.entry(ae->Id()).text.find("to file\n") != std::string::npos;
  }));
  auto entry = platform_.entry(ae->Id());
  EXPECT_EQ(entry.summary, "Wendrel10 10.0.0 log pid 4242");
  EXPECT_NE(entry.text.find(" to console\n"), std::string::npos);
}

TEST_F(AuditEntryTest, LogEntryDefaultsToTheConsoleWithCarriageReturnsAdded) {
  Logger logger;
  auto ae = startLogAuditEntry(*d_, "10.0.0", 1, nullptr, logger);
  ::testing::internal::CaptureStdout();
  logger.print("hello console");
  std::string out = ::testing::internal::GetCapturedStdout();
  // Carriage returns are for the console alone; the uploaded text below has a bare line feed.
  EXPECT_NE(out.find(" hello console\r\n"), std::string::npos) << out;
  connect();
  EXPECT_TRUE(eventually([&] {
    return ae->Id() != 0 &&
           platform_.entry(ae->Id()).text.find(" hello console\n") != std::string::npos;
  }));
}

// A flood of log lines while the log entry waits for its next request slot (50 s away): no caller
// of the logger waits for it, the console gets every line, and the next request carries all the
// text, its middle cut as in any detail over 1 MiB.
TEST(AuditLogEntryTest, AFloodOfLogLinesNeverWaitsForTheNextRequestSlot) {
  ManualClock clock;
  FakePlatform platform;
  PrintCapture printed;
  auto client = std::make_shared<FakeClient>(platform.handler(), &clock);
  auto d = Daemon::NewDaemon(&clock, printed.fn());
  d->SetClient(client);
  d->SetSelfHref(kHref);
  Logger logger;
  auto console = std::make_shared<RecordingWriter>();
  auto ae = startLogAuditEntry(*d, "10.0.0", 1, console, logger);
  ASSERT_TRUE(eventually([&] { return ae->Id() != 0; }));
  // The create and six appends use up the burst; the refill task then sleeps for 50 s.
  for (int i = 0; i < 6; ++i) {
    logger.printf("burst %d", i);
    ASSERT_TRUE(eventually([&] { return client->uploadCount() == size_t(2 + i); }));
    ASSERT_TRUE(eventually([&] { return platform.textSize(ae->Id()) == console->text().size(); }));
  }
  const size_t before = console->text().size();
  const size_t requestsBefore = client->uploadCount();

  constexpr int kLines = 40'000;  // some 1.6 MB: more than the queue's items and than 1 MiB
  auto flood = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) logger.printf("HTTP proxy: GET /api/request/%d", i);
  });
  // A logger that waited for a slot would wait for good (no slot comes while the clock stands
  // still), so the limit need only outlast a slow run: about 10 s sanitized on a loaded machine.
  const bool floodReturned = flood.wait_for(120s) == std::future_status::ready;
  if (!floodReturned) clock.release();  // lets the writer finish before the test ends
  ASSERT_TRUE(floodReturned) << "the logger waited for the log entry's uploads";
  EXPECT_EQ(client->uploadCount(), requestsBefore) << "no slot, so no request yet";

  clock.advance(50s);
  const std::string flooded = console->text().substr(before);
  ASSERT_TRUE(eventually([&] { return platform.textSize(ae->Id()) == before + kMaxDetail; }));
  EXPECT_EQ(client->uploadCount(), requestsBefore + 1) << "the flood took more than one request";
  std::string uploaded = platform.entry(ae->Id()).text;
  EXPECT_TRUE(uploaded.substr(before) == prepareDetail(flooded)) << "not the cut flood text";
  EXPECT_NE(flooded.find("HTTP proxy: GET /api/request/39999\n"), std::string::npos);
  clock.release();
  d->Stop();
}

// Once the log entry has stopped taking text, a log line reports itself through the logger, which
// is busy writing that very line: it must neither hang nor vanish.
TEST_F(AuditEntryTest, LoggingIntoAStoppedLogEntryNeitherHangsNorVanishes) {
  // The standard logger itself: the fixture's capture points it back to standard error afterwards.
  auto ae = startLogAuditEntry(*d_, "10.0.0", 1, std::make_shared<RecordingWriter>());
  // No client was ever set, hence id 0 in the report below. The fixture's destructor calls Stop()
  // again, so a second call has to do no harm.
  d_->Stop();
  ::testing::internal::CaptureStderr();
  logLine("after stop");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("attempting to append to closed audit entry 0: "), std::string::npos) << err;
  EXPECT_NE(err.find(" after stop\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace wdl::audit
