// The machine's figures from /proc and the mounted file systems, turned into the rows of the WMI
// classes that Windows reports them in (see os/wmi.h). The parsers take the files' text so they
// can be tested on fixed samples.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "os/wmi.h"

namespace wdl::os::posix {

// /proc/stat: "cpu" becomes the row "_Total", "cpuN" the row "N"; jiffies (ticksPerSecond a
// second) become 100 ns units. Idle counts idle and I/O wait; privileged counts system, hard
// and soft interrupt time; interrupt counts hard and soft interrupt time; user counts user and
// nice time. Every row gets `timestamp100ns`.
Result<std::vector<Win32_PerfRawData_PerfOS_Processor>> parseProcStat(std::string_view text,
                                                                      long ticksPerSecond,
                                                                      uint64_t timestamp100ns);
// /proc/meminfo: free is MemAvailable (memory a program can have without swapping; MemFree on
// kernels without it), visible is MemTotal; both in KiB.
Result<Win32_OperatingSystem> parseMeminfo(std::string_view text);
// /proc/net/dev: one row per interface with its byte, packet and error counters, each kept to
// its low 32 bits as WMI's counters are.
Result<std::vector<Win32_PerfRawData_Tcpip_NetworkInterface>> parseNetDev(std::string_view text);
struct Mount {
  std::string point;  // octal escapes (\040 for a blank) decoded
  std::string type;   // the file system type ("ext4", "nfs4", "fuse.sshfs")
};
// /proc/self/mounts: the mounted file systems in the system's order.
std::vector<Mount> parseMounts(std::string_view text);
// Whether a mount may be asked for its sizes: only one the disk collector can report, a drive
// name such as "C:" (which no mount point is), and never a network file system, whose server can
// hang the question for good, nor a virtual one, which has no space to report.
bool sizesWanted(const Mount& mount);

}  // namespace wdl::os::posix
