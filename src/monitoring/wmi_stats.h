// The system figures as the collectors use them, from the WMI rows of os/wmi.h: processor times
// in hundredths of a second, memory and disk sizes in bytes, interface counters.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "os/wmi.h"

namespace wdl::monitoring {

using StatMap = std::map<std::string, double>;

struct CpuStat {
  StatMap CPUStatAll;           // the "_Total" row
  std::vector<StatMap> CPUStats;  // by processor number
};
struct MemoryStat {
  StatMap MemoryStats;
};
struct DfDiskStat {
  std::string Disk;  // the drive letter
  StatMap Stats;
};
struct DfStat {
  std::vector<DfDiskStat> DfStats;
};
struct InterfaceIfStat {
  std::string Name;  // cleaned: runs of other characters than ASCII letters and digits become "_"
  std::map<std::string, std::array<double, 2>> Stats;  // received, sent
};
struct InterfaceStat {
  std::vector<InterfaceIfStat> InterfaceStats;
};

// Idle, interrupt, system (without interrupt) and user time per processor and in total. With a
// previous sample, a figure below the previous one keeps the previous value, so a counter never
// goes backwards. A processor numbering that does not match the rows (a gap, no "_Total" row, a
// number out of range) fails the query, so no figure is reported under a wrong processor.
Result<CpuStat> queryCpuStat(os::Wmi& wmi, const std::optional<CpuStat>& prev);
// "free" and "used" bytes of physical memory.
Result<MemoryStat> queryMemoryStat(os::Wmi& wmi);
// "free" and "used" bytes of every volume with a drive letter.
Result<DfStat> queryDfStat(os::Wmi& wmi);
// "octets", "packets" and "errors" of the interfaces that received and sent more than 10000
// bytes.
Result<InterfaceStat> queryInterfaceStat(os::Wmi& wmi);

// The counter guard: each value of `now` below the value of the same name in `prev` takes the
// previous value.
void sanityCheckWMI(StatMap& now, const StatMap& prev);

}  // namespace wdl::monitoring
