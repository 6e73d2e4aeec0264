#include "audit/daemon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "audit/audit_entry_stream.h"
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
using testing::DaemonPeer;
using testing::FakePlatform;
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

// Takes request slots on a thread of its own and notes the virtual time of each.
class SlotTaker {
 public:
  SlotTaker(Daemon& d, Clock& clock)
      : thread_([this, &d, &clock] {
          // The slot is taken outside the lock, so count() and times() can still run while
          // takeSlot() blocks. The first false ends the loop, which lets the destructor's join
          // return.
          while (DaemonPeer(d).takeSlot()) {
            std::lock_guard<std::mutex> lock(mu_);
            at_.push_back(clock.now());
          }
        }) {}
  ~SlotTaker() { thread_.join(); }  // REQUIRES: the daemon was stopped
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return at_.size();
  }
  std::vector<Clock::TimePoint> times() {
    std::lock_guard<std::mutex> lock(mu_);
    return at_;
  }

 private:
  std::mutex mu_;  // guards at_
  std::vector<Clock::TimePoint> at_;
  // Must stay the last member: members are built in declaration order, and the thread uses mu_ and
  // at_ as soon as it starts.
  std::thread thread_;
};

// Seven slots go at t0 and each later one needs a full interval of 50 s. In round i = 1 the count
// is still 6 + 1 = 7 after 49 s and becomes 7 + 1 = 8 at 50 s.
TEST(AuditDaemonTest, QuietBucketLetsSevenRequestsStartThenOnePerInterval) {
  ManualClock clock;
  PrintCapture printed;
  auto d = Daemon::NewDaemon(&clock, printed.fn());
  const Clock::TimePoint t0 = clock.now();
  {
    SlotTaker taker(*d, clock);
    ASSERT_TRUE(eventually([&] { return taker.count() == 7; }));
    ASSERT_TRUE(clock.waitForSleepers(1));  // the refill task, for one interval
    for (size_t i = 1; i <= 3; ++i) {
      clock.advance(49s);
      ASSERT_TRUE(clock.waitForSleepers(1));
      EXPECT_EQ(taker.count(), 6 + i) << "a slot came before the interval ended";
      clock.advance(1s);
      ASSERT_TRUE(eventually([&] { return taker.count() == 7 + i; }));
      // The refill task must be asleep again before the next advance. A sleep begun after the time
      // had moved would end later, and the slot times checked below would shift.
      ASSERT_TRUE(clock.waitForSleepers(1));
    }
    std::vector<Clock::TimePoint> at = taker.times();
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(at[i], t0) << i;
    EXPECT_EQ(at[7], t0 + 50s);
    EXPECT_EQ(at[8], t0 + 100s);
    EXPECT_EQ(at[9], t0 + 150s);
    // The daemon has to be stopped inside this scope: leaving it joins the taker, which ends only
    // when takeSlot() returns false.
    clock.release();
    d->Stop();
  }
}

TEST(AuditDaemonTest, FlushWithNothingPendingTopsUpTheBucketWithoutSleeping) {
  LogCapture log;
  ManualClock clock;
  PrintCapture printed;
  auto d = Daemon::NewDaemon(&clock, printed.fn());
  {
    SlotTaker taker(*d, clock);
    ASSERT_TRUE(eventually([&] { return taker.count() == 7; }));
    ASSERT_TRUE(clock.waitForSleepers(1));
    const size_t sleepsBefore = clock.sleeps().size();

    // With this clock a flush that slept would never return.
    auto flush = std::async(std::launch::async, [&] { d->FlushAuditEntries(); });
    ASSERT_EQ(flush.wait_for(10s), std::future_status::ready);
    // The burst of 7 plus a top-up of 6 makes 13, with the virtual time still where it started.
    EXPECT_TRUE(eventually([&] { return taker.count() == 13; })) << "the bucket was not topped up";
    EXPECT_EQ(clock.sleeps().size(), sleepsBefore);
    EXPECT_EQ(DaemonPeer(*d).accelFactor(), 1);
    EXPECT_NE(log.text().find("Flushing audit entries\n"), std::string::npos);

    // The flush is spent: a second call returns at once and tops up nothing.
    auto again = std::async(std::launch::async, [&] { d->FlushAuditEntries(); });
    ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(taker.count(), 13u);
    clock.release();
    d->Stop();
  }
}

// Seven uploads come at t0, six at t0+45s when the flush starts, then one every 500 ms from t0+50s
// to t0+60s, which makes 21 with both ends counted. The flush gives up at 45 + 15 = 60 s, so the
// loop needs 30 steps, below its limit of 40.
TEST(AuditDaemonTest, FlushPacesAtHalfSecondsAfterTheTokensAndGivesUpAfterFifteenSeconds) {
  LogCapture log;
  ManualClock clock;
  PrintCapture printed;
  auto client = std::make_shared<FakeClient>(
      [](const PostView& c) -> Result<net::ResponsePtr> {
        // Creates succeed and appends get a 503, so the text stays pending and the flush can end
        // only by its time limit. Each retry needs a request slot, which makes the upload times a
        // record of the pacing.
        if (c.uri == "/api/audit_entries") {
          return created("/api/audit_entries/7");
        }
        return reply(503, "503 Service Unavailable");
      },
      &clock);
  auto d = Daemon::NewDaemon(&clock, printed.fn());
  d->SetClient(client);
  d->SetSelfHref(kHref);
  const Clock::TimePoint t0 = clock.now();

  auto ae = d->NewAuditEntry("job");
  // Once the create is recorded its body is fixed, so the text written next has to travel in an
  // append.
  ASSERT_TRUE(eventually([&] { return client->uploadCount() == 1; }));  // the create
  ae->WriteString("output\n");
  // The burst: the create and six failing appends, then the refill task sleeps.
  ASSERT_TRUE(eventually([&] { return client->uploadCount() == 7; }));
  ASSERT_TRUE(clock.waitForSleepers(1));

  clock.advance(45s);  // the refill sleep runs until t0+50s and is not cut short by the flush
  ASSERT_TRUE(clock.waitForSleepers(1));
  std::mutex mu;
  std::vector<Clock::TimePoint> returnedAt;
  auto flush = [&] {
    d->FlushAuditEntries();
    std::lock_guard<std::mutex> lock(mu);
    returnedAt.push_back(clock.now());
  };
  auto returned = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return returnedAt.size();
  };
  std::thread caller1(flush), caller2(flush);  // two callers share one flush

  size_t expected = 13;  // the top-up: six more attempts at once
  ASSERT_TRUE(eventually([&] { return client->uploadCount() == expected; }));
  ASSERT_TRUE(clock.waitForSleepers(2));  // the refill task and the flush's poll
  for (int step = 0; returned() < 2; ++step) {
    ASSERT_LT(step, 40) << "the flush did not end";
    clock.advance(500ms);
    if (clock.now() >= t0 + 50s) ++expected;  // the refill task now wakes every 500 ms
    // Everything must settle before time moves again. While the flush runs, two threads sleep;
    // once it has ended only the refill task does, and then both callers must have noted their
    // return.
    ASSERT_TRUE(eventually([&] {
      return client->uploadCount() == expected &&
             (clock.waitForSleepers(2, 0ms) || (returned() == 2 && clock.waitForSleepers(1, 0ms)));
    })) << "step "
        << step;
  }
  caller1.join();
  caller2.join();

  EXPECT_EQ(returnedAt[0], t0 + 60s);
  EXPECT_EQ(returnedAt[1], t0 + 60s);
  std::vector<RecordedPost> calls = client->uploads();
  ASSERT_EQ(calls.size(), 13u + 21u);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(calls[i].at, t0) << i;
  for (size_t i = 7; i < 13; ++i) EXPECT_EQ(calls[i].at, t0 + 45s) << i;
  // The last index is 33, which gives t0 + 50 s + 20 * 500 ms = t0 + 60 s, the moment the flush
  // gives up.
  for (size_t i = 13; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].at, t0 + 50s + (i - 13) * 500ms) << i;
  }
  EXPECT_EQ(DaemonPeer(*d).accelFactor(), 1);
  std::string logged = log.text();
  EXPECT_NE(logged.find("Audit entries were not all flushed in within 15 seconds and some may "
                        "have been lost.\n"),
            std::string::npos);
  EXPECT_EQ(logged.find("Flushing audit entries"), logged.rfind("Flushing audit entries"))
      << "flushed more than once";
  EXPECT_NE(logged.find("Error appending to audit entry: expected 204 got 503 Service "
                        "Unavailable\n"),
            std::string::npos);

  // The text is still pending, yet this call must return while the virtual time stands still,
  // because the flush is spent.
  auto late = std::async(std::launch::async, [&] { d->FlushAuditEntries(); });
  EXPECT_EQ(late.wait_for(10s), std::future_status::ready);
  clock.release();
  d->Stop();
}

// Text written before the flush is with the platform when the flush returns, even when no request
// for it had started: here its entry's worker is still in its one-second wait for the connection.
TEST(AuditDaemonTest, FlushReturnsOnlyOnceTheTextWrittenBeforeItIsUploaded) {
  LogCapture log;
  ManualClock clock;
  PrintCapture printed;
  FakePlatform platform;
  auto client = std::make_shared<FakeClient>(platform.handler(), &clock);
  auto d = Daemon::NewDaemon(&clock, printed.fn());
  const Clock::TimePoint start = clock.now();
  auto ae = d->NewAuditEntry("job");
  auto stream = std::dynamic_pointer_cast<AuditEntryStream>(ae);
  ASSERT_TRUE(stream);
  ae->WriteString("the last line\n");
  ASSERT_TRUE(clock.waitForSleepers(1));  // the worker (the refill task waits for room)
  d->SetClient(client);
  d->SetSelfHref(kHref);

  std::atomic<bool> returned{false};
  std::string uploaded;  // when the flush returned
  std::thread flusher([&] {
    d->FlushAuditEntries();
    uploaded = ae->Id() == 0 ? "" : platform.entry(ae->Id()).text;
    returned = true;
  });
  struct Join {
    ManualClock& clock;
    std::thread& t;
    ~Join() {
      clock.release();
      t.join();
    }
  } join{clock, flusher};
  const std::thread::id flusherId = flusher.get_id();
  // The time moves only while the worker waits for it: until its look for the connection at 1 s,
  // then once it has delivered. Moved while its request runs, the time could pass the flush's
  // 15 s limit before a slow (loaded, sanitized) worker is done.
  for (int step = 0; !returned; ++step) {
    ASSERT_LT(step, 40) << "the flush did not end";
    ASSERT_TRUE(eventually([&] { return returned || clock.waitForThreadAsleep(flusherId, 0ms); }));
    if (returned) break;
    if (clock.now() - start >= 1s) {
      ASSERT_TRUE(eventually([&] { return stream->deliveredThrough(stream->written()); }));
    }
    clock.advance(500ms);
  }
  EXPECT_EQ(uploaded, "the last line\n");
  EXPECT_EQ(log.text().find("were not all flushed"), std::string::npos) << log.text();
  d->Stop();
}

TEST(AuditDaemonTest, ResetFlushArmsAnotherFlush) {
  LogCapture log;
  FakeClock clock;
  PrintCapture printed;
  auto d = Daemon::NewDaemon(&clock, printed.fn());
  d->FlushAuditEntries();
  d->ResetAEFlush();
  d->FlushAuditEntries();
  std::string logged = log.text();
  // find() gives the first place and rfind() the last, so different positions mean that the line
  // was logged at least twice.
  EXPECT_NE(logged.find("Flushing audit entries"), logged.rfind("Flushing audit entries"));
  d->Stop();
}

// One uploader sends for every entry: a new entry's create takes the next slot even while the
// uploader already waits for that slot with another entry's append.
TEST(AuditDaemonTest, ANewEntrysCreateTakesTheSlotAnAppendWaitsFor) {
  LogCapture log;
  ManualClock clock;
  PrintCapture printed;
  FakePlatform platform;
  auto client = std::make_shared<FakeClient>(platform.handler(), &clock);
  auto d = Daemon::NewDaemon(&clock, printed.fn());
  d->SetClient(client);
  d->SetSelfHref(kHref);
  auto a = d->NewAuditEntry("a");
  ASSERT_TRUE(eventually([&] { return a->Id() != 0; }));
  ASSERT_TRUE(clock.waitForSleepers(1));                               // the refill, for 50 s
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(DaemonPeer(*d).takeSlot());  // the bucket is empty
  a->WriteString("waits\n");
  ASSERT_TRUE(eventually([&] { return DaemonPeer(*d).slotWaiters() == 1; }));
  auto b = d->NewAuditEntry("b");
  clock.advance(50s);
  ASSERT_TRUE(eventually([&] { return b->Id() != 0; }));
  EXPECT_EQ(platform.textSize(a->Id()), 0u) << "the append went first";
  clock.advance(50s);
  EXPECT_TRUE(eventually([&] { return platform.entry(a->Id()).text == "waits\n"; }));
  clock.release();
  d->Stop();
}

// A daemon in virtual time (sleeps return at once) with a platform that accepts everything.
class ConnectedDaemonTest : public ::testing::Test {
 protected:
  ConnectedDaemonTest()
      : client_(std::make_shared<FakeClient>(platform_.handler(), &clock_)),
        d_(Daemon::NewDaemon(&clock_, printed_.fn())) {
    d_->SetClient(client_);
    d_->SetSelfHref(kHref);
  }
  ~ConnectedDaemonTest() override { d_->Stop(); }

  LogCapture log_;
  // The clock and the platform must come before client_ and d_: the client is built from both.
  // Destruction runs in reverse, so they are still there when the fixture lets go of the daemon
  // and the client.
  FakeClock clock_;
  FakePlatform platform_;
  PrintCapture printed_;
  std::shared_ptr<FakeClient> client_;
  std::shared_ptr<Daemon> d_;
};

TEST_F(ConnectedDaemonTest, NewEntryWithRegisteredIdHooksIntoItAndIdZeroAlwaysCreates) {
  auto first = d_->NewAuditEntry("first");
  ASSERT_TRUE(
      eventually([&] { return first->Id() != 0 && DaemonPeer(*d_).registered(first->Id()); }));
  const uint64_t id = first->Id();

  auto again = d_->NewAuditEntryWithId(id, "renamed");
  EXPECT_EQ(again.get(), first.get());
  EXPECT_TRUE(eventually([&] { return platform_.entry(id).summary == "renamed"; }));
  EXPECT_NE(log_.text().find("Hooking into existing audit entry " + std::to_string(id) + "\n"),
            std::string::npos);

  auto second = d_->NewAuditEntry("second");
  ASSERT_TRUE(eventually([&] { return second->Id() != 0; }));
  EXPECT_NE(second->Id(), id);
  // Two creates, ids 1000 and 1001: hooking in by id changed a summary and made no third entry.
  EXPECT_EQ(platform_.entries().size(), 2u);
}

TEST_F(ConnectedDaemonTest, CleanupRetiresTheEarliestClosedEntriesOnly) {
  std::map<uint64_t, std::shared_ptr<AuditEntry>> entries;
  for (uint64_t id = 1; id <= 103; ++id) {
    entries[id] = d_->NewAuditEntryWithId(id, "entry " + std::to_string(id));
  }
  ASSERT_TRUE(eventually([&] { return DaemonPeer(*d_).registeredCount() == 103; }));

  // Open entries are never retired, however many are registered.
  for (int i = 0; i < 20; ++i) {
    d_->NewAuditEntryWithId(1, "poke");
    std::this_thread::sleep_for(1ms);
  }
  DaemonPeer(*d_).cleanupClosedEntries();
  EXPECT_EQ(DaemonPeer(*d_).registeredCount(), 103);
  EXPECT_EQ(printed_.text(), "");

  auto tee = std::make_shared<RecordingWriter>();
  entries[50]->Tee(tee);
  // With 103 registered and 100 to remain, three must go: 50, 20 and 70 closed first, so 10 stays
  // although its id is the lowest of the four. The clock moves after each close to give every
  // entry its own closing time.
  for (uint64_t id : {50, 20, 70, 10}) {
    entries[id]->Close();
    clock_.advance(1s);
  }
  // Offers to the cleanup task are dropped while it is busy, so keep offering.
  ASSERT_TRUE(eventually([&] {
    d_->NewAuditEntryWithId(1, "poke");
    return DaemonPeer(*d_).registeredCount() == 100;
  }));
  EXPECT_EQ(printed_.text(),
            "AE: closed audit entry 50\nAE: closed audit entry 20\nAE: closed audit entry 70\n");
  EXPECT_FALSE(DaemonPeer(*d_).registered(50));
  EXPECT_TRUE(DaemonPeer(*d_).registered(10)) << "retired more than needed";
  EXPECT_TRUE(tee->closed());

  // Retired: nothing more is sent. Closed but registered: text still goes out.
  entries[50]->Tee(nullptr);
  entries[50]->WriteString("late\n");
  EXPECT_NE(log_.text().find("attempting to append to closed audit entry 50: late\n"),
            std::string::npos);
  entries[10]->WriteString("after close\n");
  EXPECT_TRUE(eventually([&] { return platform_.entry(10).text == "after close\n"; }));
  EXPECT_EQ(platform_.entry(50).text, "");
  EXPECT_EQ(platform_.offsetErrors(), 0);
}

}  // namespace
}  // namespace wdl::audit
