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
// /proc/self/mounts: the mount points, octal escapes (\040 for a blank) decoded.
std::vector<std::string> parseMountPoints(std::string_view text);

}  // namespace wdl::os::posix
