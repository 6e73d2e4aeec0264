#include "os/posix/proc_figures.h"

#include <cctype>
#include <charconv>

#include "base/printf_format.h"

namespace wdl::os::posix {

namespace {

// Splits at runs of blanks and tabs.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Passes lines without their newline. A last line with no newline still counts, and a final
// newline adds no empty line: "a\n\nb\n" gives "a", "" and "b". f cannot end the loop, so callers
// that have failed return early on each further line.
template <class F>
void forEachLine(std::string_view text, F f) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    f(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

bool toU64(std::string_view s, uint64_t& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits: "", "-1", "12x" and values beyond 64 bits are refused. v may
  // already be changed when this returns false, as "12x" stores 12.
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

Result<std::vector<Win32_PerfRawData_PerfOS_Processor>> parseProcStat(std::string_view text,
                                                                      long ticksPerSecond,
                                                                      uint64_t timestamp100ns) {
  if (ticksPerSecond <= 0) return Error::New("no clock tick rate");
  const uint64_t unit = 10'000'000 / static_cast<uint64_t>(ticksPerSecond);
  std::vector<Win32_PerfRawData_PerfOS_Processor> rows;
  Error bad;
  forEachLine(text, [&](std::string_view line) {
    if (bad || !line.starts_with("cpu")) return;
    std::vector<std::string_view> f = fields(line);
    // cpu user nice system idle iowait irq softirq ...; kernels before 2.6 stop after idle.
    uint64_t v[7] = {};
    for (size_t i = 1; i < f.size() && i <= 7; ++i) {
      if (!toU64(f[i], v[i - 1])) {
        bad =
            Error::New(printf_format::sprintf("/proc/stat: bad figure %q in line %q", f[i], line));
        return;
      }
    }
    if (f.size() < 5) {
      bad = Error::New(printf_format::sprintf("/proc/stat: short line %q", line));
      return;
    }
    Win32_PerfRawData_PerfOS_Processor row;
    row.Name = f[0] == "cpu" ? "_Total" : std::string(f[0].substr(3));
    row.TimeStamp_Sys100NS = timestamp100ns;
    row.PercentUserTime = (v[0] + v[1]) * unit;
    row.PercentProcessorTime = (v[3] + v[4]) * unit;
    row.PercentInterruptTime = (v[5] + v[6]) * unit;
    row.PercentPrivilegedTime = (v[2] + v[5] + v[6]) * unit;
    rows.push_back(std::move(row));
  });
  if (bad) return bad;
  return rows;
}

Result<Win32_OperatingSystem> parseMeminfo(std::string_view text) {
  uint64_t total = 0, available = 0, free = 0;
  bool hasTotal = false, hasAvailable = false, hasFree = false;
  forEachLine(text, [&](std::string_view line) {
    std::vector<std::string_view> f = fields(line);
    if (f.size() < 2) return;
    // A figure that doesn't parse counts as absent. Values stay in the file's kB.
    if (f[0] == "MemTotal:") hasTotal = toU64(f[1], total);
    if (f[0] == "MemAvailable:") hasAvailable = toU64(f[1], available);
    if (f[0] == "MemFree:") hasFree = toU64(f[1], free);
  });
  if (!hasTotal || !(hasAvailable || hasFree)) {
    return Error::New("/proc/meminfo: no MemTotal and MemAvailable or MemFree");
  }
  // MemAvailable is preferred because it includes cache that can be reclaimed; MemFree is for
  // kernels without it.
  return Win32_OperatingSystem{hasAvailable ? available : free, total};
}

Result<std::vector<Win32_PerfRawData_Tcpip_NetworkInterface>> parseNetDev(std::string_view text) {
  std::vector<Win32_PerfRawData_Tcpip_NetworkInterface> rows;
  Error bad;
  forEachLine(text, [&](std::string_view line) {
    if (bad) return;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;  // the two header lines
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    std::vector<std::string_view> f = fields(line.substr(colon + 1));
    // receive: bytes packets errs drop fifo frame compressed multicast; transmit: bytes packets
    // errs ...
    uint64_t v[11] = {};
    if (f.size() < 11) {
      bad = Error::New(printf_format::sprintf("/proc/net/dev: short line %q", line));
      return;
    }
    for (size_t i = 0; i < 11; ++i) {
      if (!toU64(f[i], v[i])) {
        bad = Error::New(
            printf_format::sprintf("/proc/net/dev: bad figure %q in line %q", f[i], line));
        return;
      }
    }
    Win32_PerfRawData_Tcpip_NetworkInterface row;
    row.Name = std::string(name);
    row.BytesReceivedPerSec = static_cast<uint32_t>(v[0]);
    row.PacketsReceivedPerSec = static_cast<uint32_t>(v[1]);
    row.PacketsReceivedErrors = static_cast<uint32_t>(v[2]);
    row.BytesSentPerSec = static_cast<uint32_t>(v[8]);
    row.PacketsSentPerSec = static_cast<uint32_t>(v[9]);
    row.PacketsOutboundErrors = static_cast<uint32_t>(v[10]);
    rows.push_back(std::move(row));
  });
  if (bad) return bad;
  return rows;
}

std::vector<Mount> parseMounts(std::string_view text) {
  std::vector<Mount> out;
  forEachLine(text, [&](std::string_view line) {
    std::vector<std::string_view> f = fields(line);
    if (f.size() < 3) return;
    std::string point;
    std::string_view s = f[1];
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
          s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
        point += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
        i += 3;
      } else {
        point += s[i];
      }
    }
    out.push_back({std::move(point), std::string(f[2])});
  });
  return out;
}

namespace {

// Served from elsewhere (FUSE included: most of its file systems are remote, and a hung daemon
// hangs the caller the same way), or with no disk behind them.
bool remoteOrVirtual(std::string_view type) {
  static constexpr std::string_view kTypes[] = {
      "nfs",      "nfs4",       "cifs",      "smb3",    "smbfs",       "ncpfs",      "afs",
      "ceph",     "glusterfs",  "9p",        "lustre",  "davfs",       "sshfs",      "fuse",
      "proc",     "sysfs",      "devtmpfs",  "devpts",  "tmpfs",       "ramfs",      "cgroup",
      "cgroup2",  "securityfs", "debugfs",   "tracefs", "pstore",      "bpf",        "configfs",
      "fusectl",  "mqueue",     "hugetlbfs", "autofs",  "binfmt_misc", "rpc_pipefs", "nsfs",
      "efivarfs", "selinuxfs",  "nfsd"};
  if (type.starts_with("fuse.")) return true;
  for (std::string_view t : kTypes) {
    if (type == t) return true;
  }
  return false;
}

// One word character and a colon, as the disk collector's drive pattern wants.
bool driveName(std::string_view id) {
  return id.size() == 2 && id[1] == ':' &&
         (std::isalnum(static_cast<unsigned char>(id[0])) || id[0] == '_');
}

}  // namespace

bool sizesWanted(const Mount& mount) {
  return driveName(mount.point) && !remoteOrVirtual(mount.type);
}

}  // namespace wdl::os::posix
