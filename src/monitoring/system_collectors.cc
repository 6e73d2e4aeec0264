/*
 * Each collector checks the level first, so a period below its threshold costs no WMI query. It
 * then reads its figures through a query function, stamps them all with one clock reading taken
 * after the query and builds their metric names. A failed query is logged and gives an empty list
 * instead of an error. Only the processor collector carries a sample from one call to the next.
 */
#include "monitoring/system_collectors.h"

#include "base/log.h"
#include "base/printf_format.h"
#include "monitoring/daemon.h"

namespace wdl::monitoring {

std::vector<Measurement> cpuUtilCollector::Collect(int level) {
  if (level < LevelExtra) return {};
  Result<CpuStat> stat = queryCpuStat(wmi_, prevCpuStat_);
  if (!stat.ok()) {
    logf("monitoring WMI query failed with: %s", stat.error());
    return {};
  }
  const Clock::WallTime ts = clock_.wallNow();
  std::vector<Measurement> out;
  out.reserve(stat->CPUStats.size() * 4);
  for (size_t n = 0; n < stat->CPUStats.size(); ++n) {
    const StatMap& s = stat->CPUStats[n];
    const std::string prefix = printf_format::sprintf("cpu-%d/cpu-", n);
    for (const char* name : {"idle", "system", "interrupt", "user"}) {
      // at() throws on an absent name; queryCpuStat succeeds only when every processor has a row,
      // and each row fills these four names.
      out.push_back({prefix + name, ts, {s.at(name)}});
    }
  }
  // Stored after the loop, which still reads the sample through `s`. The guarded values are kept,
  // so for readings 50, 40, 45 the third is compared with 50 and reported as 50.
  prevCpuStat_ = std::move(stat).value();
  prevCpuStatTs_ = ts;
  return out;
}

std::vector<Measurement> memoryCollector::Collect(int level) {
  if (level < LevelUtil) return {};
  Result<MemoryStat> stat = queryMemoryStat(wmi_);
  if (!stat.ok()) {
    logf("memory stats query failed with: %s", stat.error());
    return {};
  }
  const Clock::WallTime ts = clock_.wallNow();
  const StatMap& s = stat->MemoryStats;
  std::vector<Measurement> out;
  auto add = [&](const std::string& metric, const char* name) {
    // A figure the query did not supply adds nothing, so it is not mistaken for a zero.
    if (auto it = s.find(name); it != s.end()) out.push_back({metric, ts, {it->second}});
  };
  if (level >= LevelAll) {
    add("memory/memory-free", "free");
    add("memory/memory-used", "used");
  }
  add("memory/memory-total", "total");
  add("memory/memory-available", "available");
  add("memory/percent-mem", "percent");
  return out;
}

std::vector<Measurement> dfCollector::Collect(int level) {
  if (level < LevelAll) return {};
  Result<DfStat> stat = queryDfStat(wmi_);
  if (!stat.ok()) {
    logf("df stats query failed with: %s", stat.error());
    return {};
  }
  const Clock::WallTime ts = clock_.wallNow();
  std::vector<Measurement> out;
  for (const DfDiskStat& disk : stat->DfStats) {
    const std::string prefix = printf_format::sprintf("df-%s/df_complex-", disk.Disk);
    // Both names are set by queryDfStat for each disk it returns. Drive C gives
    // "df-C/df_complex-free" and "df-C/df_complex-used".
    out.push_back({prefix + "free", ts, {disk.Stats.at("free")}});
    out.push_back({prefix + "used", ts, {disk.Stats.at("used")}});
  }
  return out;
}

std::vector<Measurement> interfaceCollector::Collect(int level) {
  if (level < LevelAll) return {};
  Result<InterfaceStat> stat = queryInterfaceStat(wmi_);
  if (!stat.ok()) {
    logf("interfaces stats query failed with: %s", stat.error());
    return {};
  }
  const Clock::WallTime ts = clock_.wallNow();
  std::vector<Measurement> out;
  for (const InterfaceIfStat& iface : stat->InterfaceStats) {
    const std::string prefix = printf_format::sprintf("interface-%s/if_", iface.Name);
    for (const char* name : {"octets", "packets", "errors"}) {
      const auto& v = iface.Stats.at(name);
      // Both directions share one measurement, and only their order tells them apart: 20000
      // received and 30000 sent become {20000, 30000}.
      out.push_back({prefix + name, ts, {v[0], v[1]}});
    }
  }
  return out;
}

// The collectors hold `wmi` and `clock` by reference, so both must outlive them.
void osSetupCollectors(Daemon& daemon, os::Wmi& wmi, Clock& clock) {
  daemon.AddCollector(std::make_shared<cpuUtilCollector>(wmi, clock));
  daemon.AddCollector(std::make_shared<memoryCollector>(wmi, clock));
  daemon.AddCollector(std::make_shared<dfCollector>(wmi, clock));
  daemon.AddCollector(std::make_shared<interfaceCollector>(wmi, clock));
}

}  // namespace wdl::monitoring
