// The four WMI queries answered from /proc and statvfs.
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "base/printf_format.h"
#include "os/posix/proc_figures.h"
#include "os/wmi.h"

namespace wdl::os {

namespace {

Result<std::string> readProcFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New(printf_format::sprintf("open %s: %s", path, errnoText(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The class after " FROM " and what follows it, which must be one of `filters` (or nothing).
Error checkQuery(const std::string& wql, std::string_view className,
                 std::initializer_list<std::string_view> filters, std::string_view& filter) {
  // The columns between SELECT and FROM are not checked; whatever is asked for, the rows are
  // filled in full.
  const std::string from = " FROM " + std::string(className);
  size_t at = wql.find(from);
  if (!wql.starts_with("SELECT ") || at == std::string::npos) {
    return Error::New("WMI query not supported on this system: " + wql);
  }
  std::string_view rest = std::string_view(wql).substr(at + from.size());
  // An empty filter tells the caller that the whole table was asked for.
  if (rest.empty()) {
    filter = rest;
    return Error();
  }
  for (std::string_view f : filters) {
    // The match is exact: one blank, then the filter's text character by character. Extra spaces
    // or other letter case are refused, and so is a longer class name, whose remaining letters end
    // up in rest.
    if (rest.size() == f.size() + 1 && rest[0] == ' ' && rest.substr(1) == f) {
      filter = f;
      return Error();
    }
  }
  return Error::New("WMI query not supported on this system: " + wql);
}

// These texts are compared, not evaluated; each query method applies its condition in code, so a
// change here needs the matching change there.
constexpr std::string_view kDiskFilter = "WHERE FreeSpace IS NOT NULL AND Size IS NOT NULL";
constexpr std::string_view kBusyInterfaceFilter =
    "WHERE BytesReceivedPerSec > 10000 AND BytesSentPerSec > 10000";

class ProcWmi : public Wmi {
 public:
  Error query(const std::string& wql,
              std::vector<Win32_PerfRawData_PerfOS_Processor>& rows) override {
    std::string_view filter;
    // With no filters listed, only a query that ends at the class name is accepted.
    if (Error err = checkQuery(wql, "Win32_PerfRawData_PerfOS_Processor", {}, filter)) return err;
    Result<std::string> text = readProcFile("/proc/stat");
    if (!text.ok()) return text.error();
    // Taken right after the counters are read, so the time stamp fits them closely. Dividing
    // nanoseconds by 100 gives the unit parseProcStat uses for its times: one second is
    // 10,000,000.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    Result<std::vector<Win32_PerfRawData_PerfOS_Processor>> parsed = posix::parseProcStat(
        *text, sysconf(_SC_CLK_TCK),
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() /
                              100));
    if (!parsed.ok()) return parsed.error();
    rows = std::move(parsed).value();
    return Error();
  }

  Error query(const std::string& wql, std::vector<Win32_OperatingSystem>& rows) override {
    std::string_view filter;
    if (Error err = checkQuery(wql, "Win32_OperatingSystem", {}, filter)) return err;
    Result<std::string> text = readProcFile("/proc/meminfo");
    if (!text.ok()) return text.error();
    Result<Win32_OperatingSystem> parsed = posix::parseMeminfo(*text);
    if (!parsed.ok()) return parsed.error();
    // There is one operating system, so the result is a single row.
    rows = {*parsed};
    return Error();
  }

  // Every mounted file system, its mount point as the device id. Only a mount the disk collector
  // can report is asked for its sizes (see sizesWanted), since the question can hang on a
  // network file system; the others have no FreeSpace or Size, so the usual filter leaves them
  // out.
  Error query(const std::string& wql, std::vector<Win32_LogicalDisk>& rows) override {
    std::string_view filter;
    if (Error err = checkQuery(wql, "Win32_LogicalDisk", {kDiskFilter}, filter)) return err;
    Result<std::string> text = readProcFile("/proc/self/mounts");
    if (!text.ok()) return text.error();
    rows.clear();
    for (const posix::Mount& mount : posix::parseMounts(*text)) {
      struct statvfs st;
      if (!posix::sizesWanted(mount) || statvfs(mount.point.c_str(), &st) != 0) {
        if (filter.empty()) rows.push_back({mount.point, 0, 0});
        continue;
      }
      const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
      rows.push_back({mount.point, uint64_t(st.f_bfree) * unit, uint64_t(st.f_blocks) * unit});
    }
    return Error();
  }

  Error query(const std::string& wql,
              std::vector<Win32_PerfRawData_Tcpip_NetworkInterface>& rows) override {
    std::string_view filter;
    if (Error err = checkQuery(wql, "Win32_PerfRawData_Tcpip_NetworkInterface",
                               {kBusyInterfaceFilter}, filter)) {
      return err;
    }
    Result<std::string> text = readProcFile("/proc/net/dev");
    if (!text.ok()) return text.error();
    Result<std::vector<Win32_PerfRawData_Tcpip_NetworkInterface>> parsed =
        posix::parseNetDev(*text);
    if (!parsed.ok()) return parsed.error();
    rows.clear();
    for (auto& row : *parsed) {
      // Both directions must exceed 10000, so a row with exactly 10000 in either is left out.
      // Despite the field names the figures are running totals, not rates.
      if (!filter.empty() && (row.BytesReceivedPerSec <= 10000 || row.BytesSentPerSec <= 10000)) {
        continue;
      }
      rows.push_back(std::move(row));
    }
    return Error();
  }
};

}  // namespace

Wmi& defaultWmi() {
  // The object holds no data of its own, so a single one serves all callers.
  static ProcWmi wmi;
  return wmi;
}

}  // namespace wdl::os
