// WMI rows as the query gives them, before they fill the row types of os/wmi.h: each property is
// null, a text (WMI hands 64-bit integers over as decimal text) or an integer.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "os/wmi.h"

namespace wdl::os::windows {

using WmiValue = std::variant<std::monostate, std::string, uint64_t>;

// WMI names are not case-sensitive: a system may call "DeviceID" "DeviceId".
struct WmiNameLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using WmiRow = std::map<std::string, WmiValue, WmiNameLess>;

// Fill the typed rows, one per raw row, in order. A null or missing property leaves its field at
// zero (or empty); a value of the wrong kind fails with the class and property in the message.
Error decodeWmiRows(const std::vector<WmiRow>& raw,
                    std::vector<Win32_PerfRawData_PerfOS_Processor>& rows);
Error decodeWmiRows(const std::vector<WmiRow>& raw, std::vector<Win32_OperatingSystem>& rows);
Error decodeWmiRows(const std::vector<WmiRow>& raw, std::vector<Win32_LogicalDisk>& rows);
Error decodeWmiRows(const std::vector<WmiRow>& raw,
                    std::vector<Win32_PerfRawData_Tcpip_NetworkInterface>& rows);

}  // namespace wdl::os::windows
