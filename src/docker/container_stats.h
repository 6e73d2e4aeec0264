// One statistics snapshot of a container (GET /v1.19/containers/{id}/stats?stream=false), the
// fields the container metrics use.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wdl::docker {

struct BlkioEntry {
  uint64_t major = 0;
  uint64_t minor = 0;
  std::string op;  // "Read", "Write", "Sync", "Async", "Total" ...
  uint64_t value = 0;
};

struct ContainerStats {
  std::chrono::system_clock::time_point read;  // when the engine took the snapshot
  struct {
    uint64_t rx_bytes = 0, rx_packets = 0, rx_errors = 0, rx_dropped = 0;
    uint64_t tx_bytes = 0, tx_packets = 0, tx_errors = 0, tx_dropped = 0;
  } network;
  struct {
    uint64_t total_usage = 0, usage_in_usermode = 0, usage_in_kernelmode = 0;  // nanoseconds
  } cpu;
  uint64_t memoryUsage = 0;                  // bytes
  std::map<std::string, uint64_t> memoryStats;  // "total_rss", "total_pgfault" ...
  std::vector<BlkioEntry> ioServiceBytes;     // io_service_bytes_recursive
  std::vector<BlkioEntry> ioServiced;         // io_serviced_recursive
};

// Decodes the engine's answer. Absent fields are 0; a negative or fractional number where a
// counter belongs, a field of the wrong type, or a missing or malformed "read" time is an error
// (the snapshot cannot be trusted, so none of its figures are used).
Result<ContainerStats> decodeStats(std::string_view body);

// An RFC 3339 time as the engine writes it ("2026-12-21T14:29:54.246472275Z", or with an offset),
// between the years 1700 and 2200.
Result<std::chrono::system_clock::time_point> parseRfc3339(std::string_view text);

}  // namespace wdl::docker
