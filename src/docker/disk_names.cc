/*
 * Turns the device numbers of a block-I/O list into disk names, through a table parsed from
 * diskstats under the root prefix. remap filters the entries and asks lookup for each one; lookup
 * runs fill while the table is absent. A fill that fails or accepts no line leaves it absent, so
 * the next lookup reads the file again. Once one disk is in, the table stays, even if a later call
 * passes another rootDir.
 */
#include "docker/disk_names.h"

#include <filesystem>
#include <sstream>

namespace wdl::docker {

namespace {

// Keys are distinct as long as minor stays below 65536: 8:1 gives 8 * 65536 + 1 = 524289.
uint64_t deviceNumber(uint64_t major, uint64_t minor) { return major * 65536 + minor; }

// A decimal field; 0 when it does not parse.
uint64_t number(const std::string& s) {
  uint64_t n = 0;
  for (char c : s) {
    // One bad character voids the whole field: "12a" gives 0, not 12.
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

DiskNames::DiskNames(os::Os& os, std::function<void(const std::string&)> log)
    : os_(os), log_(std::move(log)) {}

void DiskNames::fill(const std::string& rootDir) {
  std::string path = rootDir + "/proc/diskstats";
  Result<std::optional<std::string>> text = os_.readFileIfExists(path);
  std::string why;
  if (!text.ok()) {
    why = text.error().message();
  } else if (!*text) {
    why = "open " + path + ": no such file or directory";
  }
  if (!why.empty()) {
    log_("read " + rootDir + "/proc/diskstats failed with: " + why);
    return;
  }
  std::istringstream lines(**text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(w);
    if (fields.size() != 14) continue;  // newer kernels add fields: such lines name nothing
    std::string name = fields[2];
    // sysfs writes "/" in a device name as "!", so cciss/c0d0 is looked up as cciss!c0d0.
    for (char& c : name) {
      if (c == '/') c = '!';
    }
    std::error_code ec;
    if (!std::filesystem::exists(rootDir + "/sys/block/" + name, ec)) continue;  // a partition
    if (!table_) table_.emplace();
    (*table_)[deviceNumber(number(fields[0]), number(fields[1]))] = name;
  }
}

std::optional<std::string> DiskNames::lookup(const std::string& rootDir, uint64_t major,
                                             uint64_t minor) {
  if (!table_) fill(rootDir);
  if (!table_) return std::nullopt;
  auto it = table_->find(deviceNumber(major, minor));
  if (it == table_->end()) return std::nullopt;
  return it->second;
}

std::map<std::string, ReadWrite> DiskNames::remap(const std::string& rootDir,
                                                  const std::vector<BlkioEntry>& entries) {
  std::map<std::string, ReadWrite> out;
  for (const BlkioEntry& e : entries) {
    if (e.op != "Read" && e.op != "Write") continue;
    std::optional<std::string> name = lookup(rootDir, e.major, e.minor);
    if (!name) continue;
    // Both operations of a disk share one slot: a side without an entry stays 0, and a repeated
    // entry overwrites the earlier value.
    ReadWrite& rw = out[*name];
    (e.op == "Read" ? rw.Read : rw.Write) = e.value;
  }
  return out;
}

}  // namespace wdl::docker
