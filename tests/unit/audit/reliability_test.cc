// Several entries written at once through a platform that fails a third of the requests at
// random: every byte must arrive once, in order, without carriage returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "audit/audit_entry.h"
#include "audit/daemon.h"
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
using testing::RecordingWriter;
using wdl::testing::eventually;
using wdl::testing::FakeClient;
using wdl::testing::LogCapture;

// Script-like output: lines of printable ASCII, form-special characters and UTF-8, ending CR LF.
std::string makeOutput(size_t size, std::mt19937& rng) {
  static const std::string alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;:-_=&+%?/\\\"'#@!";
  std::string out;
  out.reserve(size + 256);
  while (out.size() < size) {
    size_t len = rng() % 160;
    for (size_t i = 0; i < len; ++i) {
      if (rng() % 40 == 0) {
        out += "\xc3\xa9";  // é
      } else {
        out += alphabet[rng() % alphabet.size()];
      }
    }
    out += "\r\n";
  }
  return out;
}

TEST(AuditReliabilityTest, RandomFailuresLoseAndRepeatNothing) {
  constexpr int kEntries = 4;
  constexpr size_t kBytesPerEntry = 1'500'000;
  constexpr uint32_t kSeed = 20240501;

  LogCapture log;  // takes the error reports
  FakeClock clock;
  FakePlatform platform;
  platform.failAtRandom(1.0 / 3, kSeed);
  PrintCapture printed;
  auto client = std::make_shared<FakeClient>(platform.handler(), &clock, false);
  auto d = Daemon::NewDaemon(&clock, printed.fn());
  d->SetClient(client);
  d->SetSelfHref("/api/clouds/1/instances/ABC");

  std::vector<std::shared_ptr<AuditEntry>> entries(kEntries);
  std::vector<std::shared_ptr<RecordingWriter>> tees(kEntries);
  std::vector<std::string> written(kEntries);
  std::vector<std::thread> writers;
  std::atomic<int> syncs{0};
  for (int i = 0; i < kEntries; ++i) {
    tees[i] = std::make_shared<RecordingWriter>();
    writers.emplace_back([&, i] {
      std::mt19937 rng(kSeed + i);
      written[i] = makeOutput(kBytesPerEntry, rng);
      entries[i] = d->NewAuditEntry("stream " + std::to_string(i));
      entries[i]->Tee(tees[i]);
      // Chunks small enough that no pending batch nears the 1 MiB cut, however many retries. At
      // random points the writer waits until everything so far has arrived, so each entry makes
      // hundreds of requests, whatever the speed of the machine.
      size_t delivered = 0;
      for (size_t pos = 0; pos < written[i].size();) {
        size_t n = std::min<size_t>(1 + rng() % 256, written[i].size() - pos);
        std::string_view piece = std::string_view(written[i]).substr(pos, n);
        entries[i]->WriteString(piece);
        pos += n;
        delivered += n - std::count(piece.begin(), piece.end(), '\r');
        if (rng() % 32 == 0) {
          syncs.fetch_add(1);
          ASSERT_TRUE(eventually(
              [&] {
                uint64_t id = entries[i]->Id();
                return id != 0 && platform.textSize(id) == delivered;
              },
              60s));
        }
      }
    });
  }
  for (auto& w : writers) w.join();

  for (int i = 0; i < kEntries; ++i) {
    std::string want;
    want.reserve(written[i].size());
    for (char c : written[i]) {
      if (c != '\r') want.push_back(c);
    }
    ASSERT_TRUE(eventually(
        [&] {
          uint64_t id = entries[i]->Id();
          return id != 0 && platform.entry(id).text.size() >= want.size();
        },
        60s))
        << "entry " << i << " did not complete";
    FakePlatform::Entry got = platform.entry(entries[i]->Id());
    EXPECT_TRUE(got.text == want) << "entry " << i << ": " << got.text.size() << " bytes, want "
                                  << want.size();
    EXPECT_EQ(got.summary, "stream " + std::to_string(i));
    EXPECT_TRUE(tees[i]->text() == written[i]) << "tee of entry " << i;
    for (size_t k = 1; k < got.offsets.size(); ++k) ASSERT_LE(got.offsets[k - 1], got.offsets[k]);
  }
  EXPECT_EQ(platform.offsetErrors(), 0) << "an append carried a wrong offset";
  EXPECT_GE(platform.requests() - platform.faults(), syncs.load());
  EXPECT_GT(platform.faults(), platform.requests() / 5) << "the fault injection did not bite";
  EXPECT_EQ(platform.entries().size(), size_t{kEntries}) << "an entry was created twice";
  d->Stop();
}

}  // namespace
}  // namespace wdl::audit
