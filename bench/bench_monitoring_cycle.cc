// One monitoring cycle at level "all" on this machine: the four system collectors read /proc and
// the mounted file systems, their measurements become PUTVAL lines, and three plugins' lines are
// parsed and drained. Reports CPU time per cycle, and RSS / RssAnon after warm-up and after many
// more cycles (a flat RssAnon means a cycle keeps nothing).
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "monitoring/daemon.h"
#include "monitoring/plugin.h"
#include "monitoring/system_collectors.h"

namespace {

using namespace wdl::monitoring;

long statusKib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

struct Cycle {
  std::shared_ptr<Daemon> daemon =
      Daemon::NewDaemon(std::chrono::seconds(20), "71", "AB-12345678", {}, {});
  std::vector<std::shared_ptr<Plugin>> plugins;
  Cycle() {
    osSetupCollectors(*daemon);
    for (int i = 0; i < 3; ++i) {
      plugins.push_back(Plugin::NewPlugin("p" + std::to_string(i), "p.ps1", {},
                                          std::chrono::seconds(20), false, {}));
    }
  }
  size_t run() {
    std::string text = daemon->CollectData(LevelAll);
    for (auto& p : plugins) {
      p->Write("PUTVAL \"AB-12345678/exec-p/gauge-a\" interval=20 N:42\nPUTVAL "
               "\"AB-12345678/exec-p/gauge-b\" interval=20 N:4");
      p->Write("3\n");
      p->drainTo(text);
    }
    text += daemon->CollectPluginsData();
    return text.size();
  }
};

void BM_MonitoringCycle(benchmark::State& state) {
  Cycle cycle;
  for (auto _ : state) benchmark::DoNotOptimize(cycle.run());
}
BENCHMARK(BM_MonitoringCycle)->MeasureProcessCPUTime()->UseRealTime();

// 30 cycles are 10 minutes of the agent's time; 3000 cycles are 1000 minutes.
void BM_MonitoringMemory(benchmark::State& state) {
  Cycle cycle;
  for (auto _ : state) {
    for (int i = 0; i < 60; ++i) cycle.run();  // 20 minutes of cycles: warm-up
    long rss0 = statusKib("VmRSS"), anon0 = statusKib("RssAnon");
    for (int i = 0; i < 3000; ++i) cycle.run();
    state.counters["RSS_KiB_after_warmup"] = double(rss0);
    state.counters["RssAnon_KiB_after_warmup"] = double(anon0);
    state.counters["RSS_KiB_after_3000_more"] = double(statusKib("VmRSS"));
    state.counters["RssAnon_KiB_after_3000_more"] = double(statusKib("RssAnon"));
  }
}
BENCHMARK(BM_MonitoringMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
