// Block-device names for the device numbers in the engine's block-I/O figures, read from the
// host's /proc/diskstats: whole disks only (those listed under /sys/block/; partitions are not).
// Both files are read under a root prefix, so the agent can run in a container with the host's
// file systems mounted there. The table is filled once, at the first lookup that finds it
// absent, and kept: devices added later are not named. Not thread-safe (the monitoring loop is
// its only user).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "docker/container_stats.h"
#include "os/os.h"

namespace wdl::docker {

// A device's read and write counters.
struct ReadWrite {
  uint64_t Read = 0;
  uint64_t Write = 0;
};

class DiskNames {
 public:
  // Failures to read the table are logged through `log` (the tracker's "docker: " lines).
  DiskNames(os::Os& os, std::function<void(const std::string&)> log);

  // The name of device major:minor ("sda"; "/" in names becomes "!"), nullopt when unknown.
  std::optional<std::string> lookup(const std::string& rootDir, uint64_t major, uint64_t minor);

  // The Read and Write entries of one block-I/O list by device name; entries of other operations
  // and of unnamed devices are left out.
  std::map<std::string, ReadWrite> remap(const std::string& rootDir,
                                         const std::vector<BlkioEntry>& entries);

 private:
  void fill(const std::string& rootDir);

  os::Os& os_;
  const std::function<void(const std::string&)> log_;
  std::optional<std::map<uint64_t, std::string>> table_;  // absent until filled
};

}  // namespace wdl::docker
