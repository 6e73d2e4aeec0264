/*
 * Runs the WMI queries and turns their rows into named figures in the units the collectors report.
 * Each query function passes a WMI error straight back. The processor query also refuses rows
 * whose numbering does not add up, whereas the disk query just skips rows without a plain drive
 * letter. The earlier processor sample is kept by the caller and handed in, so apart from two
 * compiled patterns nothing here lasts between calls.
 */
#include "monitoring/wmi_stats.h"

#include <cerrno>
#include <cstdlib>

#include "base/printf_format.h"
#include "re2/re2.h"

namespace wdl::monitoring {

namespace {

// The whole name must be one word character and a colon: "C:" captures "C", while a longer name
// does not match.
const RE2& diskDrive() {
  static const RE2 re("^(\\w):$");
  return re;
}

// Matches a whole run, so "Card (2) #1" becomes "Card_2_1". A space or slash left in the name
// would break up the identifier in the PUTVAL line.
const RE2& ifaceName() {
  static const RE2 re("[^0-9A-Za-z]+");
  return re;
}

// A processor instance name as a number: decimal, or hexadecimal after 0x, octal after a 0.
Result<long long> parseProcessorNumber(const std::string& name) {
  const char* s = name.c_str();
  // strtoll would skip a leading space or tab and accept a plus sign, so these are turned away
  // first. A minus sign passes and is left to the caller's range check.
  bool ok = !name.empty() && name[0] != ' ' && name[0] != '+' && name[0] != '\t';
  char* end = nullptr;
  // strtoll reports overflow through errno and does not reset it on success, so an old value would
  // look like a failure.
  errno = 0;
  long long n = ok ? std::strtoll(s, &end, 0) : 0;
  // The parse must end exactly at the last byte: "3x" fails, and so does a name with a NUL inside.
  if (!ok || errno != 0 || end != s + name.size()) {
    return Error::New(
        printf_format::sprintf("strconv.ParseInt: parsing %q: %s", name,
                               errno == ERANGE ? "value out of range" : "invalid syntax"));
  }
  return n;
}

StatMap processorTimes(const os::Win32_PerfRawData_PerfOS_Processor& row) {
  // Raw counters are in 100 ns; the figures in hundredths of a second.
  StatMap s;
  // In the raw data this counter runs with idle time, despite its name. One second is 10000000
  // units, which gives 100.
  s["idle"] = static_cast<double>(row.PercentProcessorTime) / 100000;
  s["interrupt"] = static_cast<double>(row.PercentInterruptTime) / 100000;
  s["system"] = static_cast<double>(row.PercentPrivilegedTime) / 100000;
  s["user"] = static_cast<double>(row.PercentUserTime) / 100000;
  // Privileged time includes interrupt time, so it is taken out to avoid counting it twice: 500
  // privileged with 20 interrupt leaves 480.
  s["system"] -= s["interrupt"];
  return s;
}

}  // namespace

void sanityCheckWMI(StatMap& now, const StatMap& prev) {
  for (auto& [name, value] : now) {
    // A name missing from `prev` keeps its new value; with 100 before and 90 now, the result is
    // 100.
    auto it = prev.find(name);
    if (it != prev.end() && value < it->second) value = it->second;
  }
}

Result<CpuStat> queryCpuStat(os::Wmi& wmi, const std::optional<CpuStat>& prev) {
  std::vector<os::Win32_PerfRawData_PerfOS_Processor> rows;
  if (Error err = wmi.query(os::wmiQueryText("Win32_PerfRawData_PerfOS_Processor",
                                             {"Name", "TimeStamp_Sys100NS", "PercentProcessorTime",
                                              "PercentUserTime", "PercentPrivilegedTime",
                                              "PercentInterruptTime"}),
                            rows)) {
    return err;
  }
  CpuStat stat;
  // One row is expected to be "_Total", so 9 rows mean processors 0 to 7. If it is missing, the 8
  // rows 0 to 7 allow only 7 processors and number 7 is refused below. No rows at all give an
  // empty sample, not an error.
  const size_t processors = rows.empty() ? 0 : rows.size() - 1;
  stat.CPUStats.resize(processors);
  std::vector<bool> filled(processors, false);
  for (const auto& row : rows) {
    StatMap s = processorTimes(row);
    if (row.Name == "_Total") {
      if (prev) sanityCheckWMI(s, prev->CPUStatAll);
      stat.CPUStatAll = std::move(s);
      continue;
    }
    Result<long long> n = parseProcessorNumber(row.Name);
    if (!n.ok()) return n.error();
    // The range tests come first because they keep `filled[*n]` in bounds. That lookup catches two
    // rows for one processor, such as "1" and "0x1".
    if (*n < 0 || static_cast<size_t>(*n) >= processors || filled[*n]) {
      return Error::New(printf_format::sprintf("processor %s does not fit a list of %d processors",
                                               row.Name, processors));
    }
    // The earlier sample may list fewer processors; an added one has nothing to be compared with.
    if (prev && static_cast<size_t>(*n) < prev->CPUStats.size()) {
      sanityCheckWMI(s, prev->CPUStats[*n]);
    }
    stat.CPUStats[*n] = std::move(s);
    filled[*n] = true;
  }
  // A second "_Total" row can still leave a gap: "_Total", "_Total" and "0" make room for two
  // processors but fill only number 0.
  for (size_t n = 0; n < processors; ++n) {
    if (!filled[n])
      return Error::New(printf_format::sprintf("processor %d is missing from the rows", n));
  }
  return stat;
}

Result<MemoryStat> queryMemoryStat(os::Wmi& wmi) {
  std::vector<os::Win32_OperatingSystem> rows;
  if (Error err = wmi.query(os::wmiQueryText("Win32_OperatingSystem",
                                             {"FreePhysicalMemory", "TotalVisibleMemorySize"}),
                            rows)) {
    return err;
  }
  // A query can succeed without rows, and the code below reads the first one.
  if (rows.empty()) return Error::New("no Win32_OperatingSystem row");
  MemoryStat stat;
  // WMI gives both sizes in kilobytes: 1000 free of 4000 become 1024000 bytes free and 3072000
  // used.
  const double free = static_cast<double>(rows[0].FreePhysicalMemory) * 1024;
  stat.MemoryStats["free"] = free;
  stat.MemoryStats["used"] = static_cast<double>(rows[0].TotalVisibleMemorySize) * 1024 - free;
  return stat;
}

Result<DfStat> queryDfStat(os::Wmi& wmi) {
  std::vector<os::Win32_LogicalDisk> rows;
  if (Error err = wmi.query(os::wmiQueryText("Win32_LogicalDisk", {"DeviceID", "FreeSpace", "Size"},
                                             "WHERE FreeSpace IS NOT NULL AND Size IS NOT NULL"),
                            rows)) {
    return err;
  }
  DfStat stat;
  for (const auto& row : rows) {
    std::string drive;
    if (!RE2::FullMatch(row.DeviceID, diskDrive(), &drive)) continue;
    DfDiskStat disk;
    disk.Disk = drive;
    disk.Stats["free"] = static_cast<double>(row.FreeSpace);
    disk.Stats["used"] = static_cast<double>(row.Size) - static_cast<double>(row.FreeSpace);
    stat.DfStats.push_back(std::move(disk));
  }
  return stat;
}

Result<InterfaceStat> queryInterfaceStat(os::Wmi& wmi) {
  std::vector<os::Win32_PerfRawData_Tcpip_NetworkInterface> rows;
  // In this raw class the PerSec fields are running totals, not rates. Both directions must pass
  // the filter, so an interface with 50000 bytes received and 9000 sent is left out.
  if (Error err = wmi.query(
          os::wmiQueryText("Win32_PerfRawData_Tcpip_NetworkInterface",
                           {"Name", "BytesReceivedPerSec", "BytesSentPerSec",
                            "PacketsReceivedPerSec", "PacketsSentPerSec", "PacketsReceivedErrors",
                            "PacketsOutboundErrors"},
                           "WHERE BytesReceivedPerSec > 10000 AND BytesSentPerSec > 10000"),
          rows)) {
    return err;
  }
  InterfaceStat stat;
  for (const auto& row : rows) {
    InterfaceIfStat iface;
    iface.Name = row.Name;
    RE2::GlobalReplace(&iface.Name, ifaceName(), "_");
    // Received comes first in each pair, the order in which interfaceCollector reports them.
    iface.Stats["octets"] = {double(row.BytesReceivedPerSec), double(row.BytesSentPerSec)};
    iface.Stats["packets"] = {double(row.PacketsReceivedPerSec), double(row.PacketsSentPerSec)};
    iface.Stats["errors"] = {double(row.PacketsReceivedErrors), double(row.PacketsOutboundErrors)};
    stat.InterfaceStats.push_back(std::move(iface));
  }
  return stat;
}

}  // namespace wdl::monitoring
