// Throughput of writing script output into one audit entry: 256 MiB in 4 KiB writes, through the
// entry's queue, the worker's gathering (with the 1 MiB cut when nothing is delivered meanwhile),
// form escaping and a platform client that answers at once; and the same with the audit spool, in
// a directory of the system's temporary directory (WDL_BENCH_SPOOL_DIR overrides it), capped
// high enough to hold every byte, so each one is written to the file.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "audit/audit_entry.h"
#include "audit/daemon.h"
#include "os/os.h"
#include "support/fake_client.h"

namespace {

using wdl::Clock;
using wdl::audit::Daemon;
using wdl::testing::created;
using wdl::testing::FakeClient;
using wdl::testing::PostView;
using wdl::testing::reply;

constexpr size_t kTotal = size_t{256} << 20;
constexpr size_t kWrite = 4096;
constexpr std::string_view kEnd = "END OF BENCH\n";
constexpr std::string_view kEndEscaped = "END+OF+BENCH%0A";

// Virtual time that never blocks and keeps no record, so request slots come as fast as they are
// taken and the measurement is of the entry's own work. A wait yields, so a worker polling for
// its connection does not spin against the writer.
class InstantClock : public Clock {
 public:
  TimePoint now() override { return TimePoint(std::chrono::nanoseconds(ns_.load())); }
  WallTime wallNow() override { return WallTime(std::chrono::nanoseconds(ns_.load())); }
  bool waitUntil(TimePoint deadline, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    int64_t d = (deadline - now()).count();
    if (d > 0) ns_.fetch_add(d);
    std::this_thread::yield();
    return true;
  }

 private:
  std::atomic<int64_t> ns_{1'700'000'000'000'000'000};
};

// 4 KiB of log-like lines with CR LF ends.
std::string makeWrite() {
  std::string s;
  for (int i = 0; s.size() < kWrite; ++i) {
    s += "2024/05/01 12:00:00 step " + std::to_string(i) + ": copied C:\\Temp\\pkg-" +
         std::to_string(i * 7) + ".zip to the cache (ok)\r\n";
  }
  s.resize(kWrite - 2);
  s += "\r\n";
  return s;
}

std::string spoolDir() {
  const char* dir = std::getenv("WDL_BENCH_SPOOL_DIR");
  std::filesystem::path base = dir ? dir : std::filesystem::temp_directory_path();
  return (base / "wdl-bench-audit-spool").string();
}

// connected: requests go out while writing; otherwise the worker only gathers (and cuts) until
// the client is handed over after the last write. spooled: the entry's text goes through the
// spool as well.
void writeOneEntry(benchmark::State& state, bool connected, bool spooled) {
  const std::string chunk = makeWrite();
  for (auto _ : state) {
    InstantClock clock;
    std::promise<void> done;
    std::atomic<bool> fired{false};
    auto client = std::make_shared<FakeClient>(
        [&](const PostView& c) -> wdl::Result<wdl::net::ResponsePtr> {
          if (c.body.ends_with(kEndEscaped) && !fired.exchange(true)) done.set_value();
          if (c.uri == "/api/audit_entries") {
            return created("/api/audit_entries/1");
          }
          return reply(204, "204 No Content");
        },
        nullptr, false);
    auto d = Daemon::NewDaemon(&clock, [](std::string_view) {});
    if (spooled) {
      std::filesystem::remove_all(spoolDir());
      d->UseSpool(wdl::os::defaultOs(), spoolDir(), 2 * kTotal);
    }
    if (connected) {
      d->SetClient(client);
      d->SetSelfHref("/api/clouds/1/instances/ABC");
    }
    auto ae = d->NewAuditEntry("bench");
    for (size_t n = 0; n < kTotal; n += kWrite) ae->WriteString(chunk);
    ae->WriteString(kEnd);
    if (!connected) {
      d->SetClient(client);
      d->SetSelfHref("/api/clouds/1/instances/ABC");
    }
    done.get_future().wait();
    state.PauseTiming();
    d->Stop();
    if (spooled) std::filesystem::remove_all(spoolDir());
    state.counters["requests"] = static_cast<double>(client->uploadCount());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

BENCHMARK_CAPTURE(writeOneEntry, appending, true, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(writeOneEntry, appending_spooled, true, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(writeOneEntry, gathering_past_the_cut, false, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
