#include "docker/container_metrics.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <iterator>

#include "base/escape.h"
#include "base/io.h"
#include "base/thread_name.h"
#include "docker/daemon.h"

namespace wdl::docker {

namespace {
// Divides nanosecond counters down to hundredths of a second. The division is on integers and
// drops the remainder: 25000000 ns gives 2.
constexpr uint64_t kHundredthsOfASecond = 10000000;  // ns
}

std::string metricName(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  // Only the first name counts, and every slash goes, not just the leading one: "/web/db" gives
  // "webdb".
  std::string name = names.front();
  std::erase(name, '/');
  return name;
}

std::vector<monitoring::Measurement> containerMeasurements(const std::string& name,
                                                           const ContainerStats& s,
                                                           DiskNames& disks,
                                                           const std::string& rootDir) {
  Clock::WallTime ts = std::chrono::time_point_cast<Clock::WallTime::duration>(s.read);
  std::vector<monitoring::Measurement> out;
  auto add = [&](std::string metric, std::vector<double> values) {
    out.push_back({name + metric, ts, std::move(values)});
  };
  // A key the engine did not send reads as 0, so each metric keeps its fixed number of values.
  auto stat = [&](const char* key) -> double {
    auto it = s.memoryStats.find(key);
    return it == s.memoryStats.end() ? 0 : static_cast<double>(it->second);
  };
  auto d = [](uint64_t v) { return static_cast<double>(v); };

  add("-cpu/cpu-total", {d(s.cpu.total_usage / kHundredthsOfASecond)});
  add("-cpu/cpu-user", {d(s.cpu.usage_in_usermode / kHundredthsOfASecond)});
  add("-cpu/cpu-system", {d(s.cpu.usage_in_kernelmode / kHundredthsOfASecond)});
  add("-memory/memory-usage", {d(s.memoryUsage)});
  add("-memory/memory-rss", {stat("total_rss")});
  add("-memory/ps_pagefaults", {stat("total_pgfault"), stat("total_pgmajfault")});
  add("-net/if_octets", {d(s.network.rx_bytes), d(s.network.tx_bytes)});
  add("-net/if_packets", {d(s.network.rx_packets), d(s.network.tx_packets)});
  // Errors and dropped packets are reported as one figure per direction: 2 errors and 3 drops give
  // 5.
  add("-net/if_errors", {d(s.network.rx_errors + s.network.rx_dropped),
                         d(s.network.tx_errors + s.network.tx_dropped)});
  for (const auto& [device, rw] : disks.remap(rootDir, s.ioServiceBytes)) {
    add("-disk/disk_octets-" + device, {d(rw.Read), d(rw.Write)});
  }
  for (const auto& [device, rw] : disks.remap(rootDir, s.ioServiced)) {
    add("-disk/disk_ops-" + device, {d(rw.Read), d(rw.Write)});
  }
  return out;
}

}  // namespace wdl::docker

namespace wdl::docker {

namespace {
constexpr size_t kMaxStatsBody = 4 << 20;
constexpr size_t kMaxParallelStats = 16;
}

std::vector<monitoring::Measurement> Daemon::Collect(int) {
  std::vector<monitoring::Measurement> out;
  if (!Enabled() || Features() < LevelAll) return out;
  Result<std::vector<ContainerSummary>> containers = engine_->ListContainers();
  if (!containers.ok()) {
    logf("Error listing containers: %s", containers.error().message());
    return out;
  }

  // The engine takes a second or two over each snapshot (it waits for a second reading), so the
  // snapshots are fetched side by side; the figures are then assembled in list order.
  const std::vector<ContainerSummary>& list = *containers;
  std::vector<std::string> names(list.size());
  // Each made in place: gcc 12 takes the copies of a fill value for reads of uninitialized fields.
  std::vector<Result<std::optional<ContainerStats>>> stats;
  stats.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) stats.emplace_back(std::nullopt);
  std::atomic<size_t> next{0};
  auto fetch = [&] {
    for (size_t i = next++; i < list.size(); i = next++) {
      names[i] = metricName(list[i].Names);
      if (names[i].empty()) continue;
      debug("Reporting monitoring for container %s", names[i]);
      stats[i] = getContainerStats(list[i].Id);
    }
  };
  std::vector<std::thread> workers;
  size_t parallel = std::min(list.size(), kMaxParallelStats);
  for (size_t i = 1; i < parallel; ++i) {
    workers.emplace_back([&fetch] {
      setThreadName("wdl-docker-stat");
      fetch();
    });
  }
  fetch();
  for (std::thread& w : workers) w.join();

  const std::string root = RootDir();
  for (size_t i = 0; i < list.size(); ++i) {
    if (names[i].empty()) {
      // Nothing to name its figures after; the engine always names containers.
      debug("No name for container %s, not reported", list[i].Id);
      continue;
    }
    if (!stats[i].ok()) {
      logf("Error fetching stats for container %s: %s", list[i].Id, stats[i].error().message());
      continue;
    }
    if (!*stats[i]) continue;
    std::vector<monitoring::Measurement> ms = containerMeasurements(names[i], **stats[i], disks_, root);
    out.insert(out.end(), std::make_move_iterator(ms.begin()), std::make_move_iterator(ms.end()));
  }
  if (Debug()) {
    for (const monitoring::Measurement& m : out) logf("  %s %v", m.Metric, m.Values);
  }
  return out;
}

Result<std::optional<ContainerStats>> Daemon::getContainerStats(const std::string& id) {
  std::string url = printf_format::sprintf("%s/%s/containers/%s/stats?stream=false",
                                           engine_->BaseUrl(), "v1.19", pathEscape(id));
  Result<net::ResponsePtr> resp = engine_->Get(url);
  if (!resp.ok()) return resp.error();
  net::HttpResponse& r = **resp;
  LimitedRead body = r.body ? ReadLimited(*r.body, kMaxStatsBody) : LimitedRead{};
  r.body.reset();  // closed on every path
  if (r.statusCode != 200) {
    logf("Error fetching stats for %s (%s): %s", id, url, r.status);
    return std::optional<ContainerStats>();
  }
  if (body.error) return body.error;
  Result<ContainerStats> stats = decodeStats(body.bytes);
  if (!stats.ok()) {
    logf("JSON decode error for: <<%s>>", body.bytes);
    return stats.error();
  }
  return std::optional<ContainerStats>(std::move(*stats));
}

}  // namespace wdl::docker
