// WMI queries: the machine's processor, memory, disk and network figures as rows of four WMI
// classes. Windows answers them through WMI; this machine's layer answers the same four queries
// from its own figures, in the same row shapes.
//
// The contract of the rows (class names, property names and types, units) is the one of WMI:
//   Win32_PerfRawData_PerfOS_Processor: one row per processor, named by its number ("0", "1" ...),
//     and a row "_Total"; raw time counters in units of 100 ns. PercentProcessorTime counts idle
//     time; PercentPrivilegedTime includes PercentInterruptTime.
//   Win32_OperatingSystem: one row; memory sizes in KiB.
//   Win32_LogicalDisk: one row per volume; DeviceID is "C:" for a drive letter (on this machine,
//     the mount point); sizes in bytes.
//   Win32_PerfRawData_Tcpip_NetworkInterface: one row per interface; 32-bit raw counters that
//     wrap, as WMI's do.
// A query is "SELECT" + the properties joined by ", " + "FROM" + the class [+ " " + filter]
// (wmiQueryText); the answer fills the rows of the class, in the order the system lists them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wdl::os {

struct Win32_PerfRawData_PerfOS_Processor {
  std::string Name;
  uint64_t TimeStamp_Sys100NS = 0;
  uint64_t PercentProcessorTime = 0;
  uint64_t PercentUserTime = 0;
  uint64_t PercentPrivilegedTime = 0;
  uint64_t PercentInterruptTime = 0;
};

struct Win32_OperatingSystem {
  uint64_t FreePhysicalMemory = 0;      // KiB
  uint64_t TotalVisibleMemorySize = 0;  // KiB
};

struct Win32_LogicalDisk {
  std::string DeviceID;
  uint64_t FreeSpace = 0;  // bytes
  uint64_t Size = 0;       // bytes
};

struct Win32_PerfRawData_Tcpip_NetworkInterface {
  std::string Name;
  uint32_t BytesReceivedPerSec = 0;
  uint32_t BytesSentPerSec = 0;
  uint32_t PacketsReceivedPerSec = 0;
  uint32_t PacketsSentPerSec = 0;
  uint32_t PacketsReceivedErrors = 0;
  uint32_t PacketsOutboundErrors = 0;
};

// "SELECT a, b FROM Class" followed by " " and the filter when there is one.
std::string wmiQueryText(std::string_view className, const std::vector<std::string>& properties,
                         std::string_view filter = "");

// Runs WMI queries in the default namespace. Thread-safe; each call blocks until the answer.
// A query this machine cannot answer fails with its text in the error.
class Wmi {
 public:
  virtual ~Wmi() = default;
  virtual Error query(const std::string& wql,
                      std::vector<Win32_PerfRawData_PerfOS_Processor>& rows) = 0;
  virtual Error query(const std::string& wql, std::vector<Win32_OperatingSystem>& rows) = 0;
  virtual Error query(const std::string& wql, std::vector<Win32_LogicalDisk>& rows) = 0;
  virtual Error query(const std::string& wql,
                      std::vector<Win32_PerfRawData_Tcpip_NetworkInterface>& rows) = 0;
};

// This machine's answers. Lives as long as the process.
Wmi& defaultWmi();

}  // namespace wdl::os
