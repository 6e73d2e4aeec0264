// Downloads: six 64 MiB files over TLS, four at a time, through the agent's downloader. Run by
// bench/downloads_vs_curl.sh, which serves the files with nginx and times curl on the same files;
// it passes the server in WDL_BENCH_DOWNLOAD_HOST and its CA in SSL_CERT_FILE. Reports the
// resident set before the first batch and its peak while the batches ran.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>

#include "exec/downloads.h"
#include "os/os.h"
#include "os/process_memory.h"

namespace {

constexpr int kFiles = 6;
constexpr double kFileBytes = 64.0 * 1024 * 1024;

void BM_DownloadSixFilesFourAtATime(benchmark::State& state) {
  const char* host = std::getenv("WDL_BENCH_DOWNLOAD_HOST");
  if (!host) {
    state.SkipWithError("run bench/downloads_vs_curl.sh, which starts the file server");
    return;
  }
  wdl::net::HttpClient http;
  wdl::exec::DownloadTokens tokens;
  wdl::exec::DownloaderDeps deps;
  deps.http = &http;
  deps.tokens = &tokens;
  wdl::exec::Downloader downloader(std::move(deps));
  const double rssBefore = double(wdl::os::processMemoryBytes()) / (1 << 20);
  for (auto _ : state) {
    auto dir = wdl::os::defaultOs().makeTempDir("", "wdl-bench-downloads-");
    if (!dir.ok()) {
      state.SkipWithError(dir.error().message().c_str());
      return;
    }
    std::vector<wdl::exec::downloadItem> items;
    for (int i = 0; i < kFiles; i++) {
      std::string name = "f" + std::to_string(i);
      items.push_back({name, "https", {host}, "/" + name, "", *dir + "/" + name});
    }
    wdl::Error e = downloader.downloadManager("attachment", items);
    state.PauseTiming();  // dropping the files is no part of downloading them
    std::filesystem::remove_all(*dir);
    state.ResumeTiming();
    if (e) state.SkipWithError(e.message().c_str());
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["rss_before_MiB"] = rssBefore;
  state.counters["peak_rss_MiB"] = double(usage.ru_maxrss) / 1024;
  state.SetBytesProcessed(int64_t(state.iterations() * kFiles * kFileBytes));
}

BENCHMARK(BM_DownloadSixFilesFourAtATime)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
