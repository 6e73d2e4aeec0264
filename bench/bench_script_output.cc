// Script output: a child writing 256 MiB to standard output, copied by the process launcher into a
// writer that discards it, beside `cat` copying the same bytes from a pipe to /dev/null.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "os/process.h"

namespace {

constexpr long kTotal = 256L << 20;

class Discard : public wdl::Writer {
 public:
  wdl::Error write(std::string_view data) override {
    bytes += long(data.size());
    return wdl::Error();
  }
  std::atomic<long> bytes{0};
};

void run(benchmark::State& state, const std::string& command, bool copy) {
  for (auto _ : state) {
    auto sink = std::make_shared<Discard>();
    auto p = wdl::os::Process::start(
        {"/bin/sh", {"-c", command}, {"PATH=/usr/bin:/bin"}, "", copy ? sink : nullptr, nullptr});
    if (!p.ok()) {
      state.SkipWithError(p.error().message().c_str());
      return;
    }
    if (wdl::Error e = (*p)->wait()) state.SkipWithError(e.message().c_str());
    (*p)->waitOutput(std::chrono::seconds(60));
    if (copy && sink->bytes != kTotal) state.SkipWithError("short copy");
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_LauncherCopiesScriptOutput(benchmark::State& state) {
  run(state, "head -c " + std::to_string(kTotal) + " /dev/zero", true);
}
void BM_CatThroughAPipe(benchmark::State& state) {
  run(state, "head -c " + std::to_string(kTotal) + " /dev/zero | cat > /dev/null", false);
}

BENCHMARK(BM_LauncherCopiesScriptOutput)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CatThroughAPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
