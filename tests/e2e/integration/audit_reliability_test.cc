// The audit daemon and its entries, in-process, uploading through the real API client to the
// simulator while it fails a third of the uploads at random (503s and dropped connections):
// several megabytes written to several entries at once arrive whole, once, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "audit/audit_entry.h"
#include "audit/daemon.h"
#include "base/clock.h"
#include "sim_client.h"
#include "support/memory_writer.h"
#include "unit/audit/daemon_peer.h"

namespace wdl::e2e {
namespace {

using namespace std::chrono_literals;
using wdl::testing::MemoryWriter;

// Script-like output: lines of printable ASCII (form-special characters included), tabs and
// UTF-8, each ending CR LF.
std::string makeOutput(size_t size, std::mt19937& rng) {
  static const std::string alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 \t.,;:-_=&+%?/\\\"'#@!";
  std::string out;
  out.reserve(size + 256);
  while (out.size() < size) {
    size_t len = rng() % 200;
    for (size_t i = 0; i < len; ++i) {
      out += rng() % 50 == 0 ? std::string("\xe2\x82\xac")
                             : std::string(1, alphabet[rng() % alphabet.size()]);
    }
    out += "\r\n";
  }
  return out;
}

std::string withoutCarriageReturns(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::copy_if(text.begin(), text.end(), std::back_inserter(out), [](char c) { return c != '\r'; });
  return out;
}

TEST(AuditReliabilityTest, MegabytesThroughRandomFailuresArriveWholeAndInOrder) {
  constexpr int kEntries = 4;
  constexpr size_t kBytesPerEntry = 1'250'000;
  // A writer waits for the platform to catch up once this much is undelivered, so no batch comes
  // near the 1 MiB cut that would drop text on purpose.
  constexpr size_t kMaxUndelivered = 256 * 1024;
  constexpr uint32_t kSeed = 20261221;

  auto started = SimHarness::start(SimHarness::demoScenario());
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::unique_ptr<SimHarness> sim = std::move(started).value();
  LogCapture log;  // the entries' error reports
  std::shared_ptr<pxclient::Client> client = authenticatedClient(*sim);
  ASSERT_TRUE(client);
  // Without a status, a random fault answers half its hits with 503 and drops the other half.
  SimFault flaky;
  flaky.path = "/api/audit_entries";  // the creates and every entry's appends
  flaky.prefix = true;
  flaky.method = "POST";
  flaky.fraction = 1.0 / 3;
  auto faultId = sim->setFault(flaky);
  ASSERT_TRUE(faultId.ok()) << faultId.error().message();

  // Virtual time for the daemon only: the bucket's 50 s refills and the create back-off pass at
  // once, so the uploads go as fast as the simulator answers. The client keeps real time.
  FakeClock clock;
  std::mutex printedMu;
  std::string printed;  // guarded by printedMu
  auto d = audit::Daemon::NewDaemon(&clock, [&](std::string_view text) {
    std::lock_guard<std::mutex> lock(printedMu);
    printed.append(text);
  });
  d->SetClient(client);
  d->SetSelfHref(kDemoSelfHref);

  auto delivered = [&](uint64_t id) -> uint64_t {
    auto entries = sim->auditEntries(false);
    if (!entries.ok()) return 0;
    for (const SimAuditEntry& e : *entries) {
      if (e.id == id) return e.textBytes;
    }
    return 0;
  };

  std::vector<std::shared_ptr<audit::AuditEntry>> entries(kEntries);
  std::vector<std::shared_ptr<MemoryWriter>> tees(kEntries);
  std::vector<std::string> written(kEntries);
  std::vector<std::thread> writers;
  for (int i = 0; i < kEntries; ++i) {
    tees[i] = std::make_shared<MemoryWriter>();
    writers.emplace_back([&, i] {
      std::mt19937 rng(kSeed + i);
      written[i] = makeOutput(kBytesPerEntry, rng);
      entries[i] = d->NewAuditEntry("stream " + std::to_string(i));
      entries[i]->Tee(tees[i]);
      size_t sent = 0;       // bytes written, carriage returns not counted
      size_t confirmed = 0;  // of those, known to be on the platform
      for (size_t pos = 0; pos < written[i].size();) {
        // Chunks cut anywhere, CR LF pairs and UTF-8 sequences included.
        size_t n = std::min<size_t>(1 + rng() % 8192, written[i].size() - pos);
        std::string_view piece = std::string_view(written[i]).substr(pos, n);
        entries[i]->WriteString(piece);
        pos += n;
        sent += n - std::count(piece.begin(), piece.end(), '\r');
        if (rng() % 16 == 0) std::this_thread::sleep_for(1ms);  // lets small batches go too
        if (sent - confirmed > kMaxUndelivered || rng() % 24 == 0) {
          bool caughtUp = eventually(
              [&] { return entries[i]->Id() != 0 && delivered(entries[i]->Id()) >= sent; }, 60s);
          EXPECT_TRUE(caughtUp) << "entry " << i << " stalled at " << delivered(entries[i]->Id())
                                << " of " << sent << " bytes";
          if (!caughtUp) return;
          confirmed = sent;
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_FALSE(::testing::Test::HasFailure());

  for (int i = 0; i < kEntries; ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    const std::string want = withoutCarriageReturns(written[i]);
    const uint64_t id = entries[i]->Id();
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(eventually([&] { return delivered(id) >= want.size(); }, 60s));
    auto text = sim->auditText(id);
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(text->size(), want.size());
    EXPECT_TRUE(*text == want) << "the platform's text differs from what was written";
    EXPECT_TRUE(tees[i]->text() == written[i]) << "the tee saw other bytes than were written";
  }
  auto held = sim->auditEntries(false);
  ASSERT_TRUE(held.ok());
  ASSERT_EQ(held->size(), size_t{kEntries}) << "an entry was created twice";
  uint64_t endpointRequests = 0;
  for (int i = 0; i < kEntries; ++i) {
    auto e = std::find_if(held->begin(), held->end(),
                          [&](const SimAuditEntry& h) { return h.id == entries[i]->Id(); });
    ASSERT_NE(e, held->end());
    EXPECT_EQ(e->refused, 0u) << "entry " << i << ": an append carried a wrong offset";
    EXPECT_EQ(e->auditeeHref, kDemoSelfHref);
    EXPECT_EQ(e->summary, "stream " + std::to_string(i));
    endpointRequests += e->requests;
  }
  auto hits = sim->faultHits(*faultId);
  ASSERT_TRUE(hits.ok());
  EXPECT_GT(*hits * 5, *hits + endpointRequests) << "the fault injection did not bite";
  EXPECT_NE(log.text().find("Error appending to audit entry: "), std::string::npos)
      << "the failed appends were reported";
  EXPECT_TRUE(eventually([&] { return audit::testing::DaemonPeer(*d).pendingAudits() == 0; }));
  d->Stop();
}

}  // namespace
}  // namespace wdl::e2e
