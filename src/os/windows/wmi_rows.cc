#include "os/windows/wmi_rows.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/printf_format.h"
#include "base/strings.h"

namespace wdl::os::windows {

bool WmiNameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lowerAscii(x) < lowerAscii(y); });
}

namespace {

// Reads the properties of one raw row; the first bad value is kept and ends the decoding.
class RowReader {
 public:
  RowReader(const char* className, const WmiRow& row) : className_(className), row_(row) {}

  void text(const char* name, std::string& out) {
    const WmiValue* v = find(name);
    if (v == nullptr) return;
    if (const std::string* s = std::get_if<std::string>(v)) {
      out = *s;
    } else {
      fail(name, "a number where a text belongs");
    }
  }

  template <class Int>
  void number(const char* name, Int& out) {
    const WmiValue* v = find(name);
    if (v == nullptr) return;
    uint64_t n = 0;
    if (const uint64_t* i = std::get_if<uint64_t>(v)) {
      n = *i;
    } else {
      const std::string& s = std::get<std::string>(*v);
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
        fail(name, printf_format::sprintf("%q is not a number", s));
        return;
      }
    }
    if (n > std::numeric_limits<Int>::max()) {
      fail(name,
           printf_format::sprintf("%d does not fit %d bits", n, static_cast<int>(sizeof(Int) * 8)));
      return;
    }
    out = static_cast<Int>(n);
  }

  Error error() const { return error_; }

 private:
  const WmiValue* find(const char* name) {
    if (error_) return nullptr;
    auto it = row_.find(name);
    if (it == row_.end() || std::holds_alternative<std::monostate>(it->second)) return nullptr;
    return &it->second;
  }
  void fail(const char* name, const std::string& why) {
    error_ = Error::New(printf_format::sprintf("wmi: %s.%s: %s", className_, name, why));
  }

  const char* className_;
  const WmiRow& row_;
  Error error_;
};

template <class Row, class Fill>
Error decodeAll(const char* className, const std::vector<WmiRow>& raw, std::vector<Row>& rows,
                Fill fill) {
  std::vector<Row> decoded;
  decoded.reserve(raw.size());
  for (const WmiRow& r : raw) {
    RowReader reader(className, r);
    Row row;
    fill(reader, row);
    if (Error err = reader.error()) return err;
    decoded.push_back(std::move(row));
  }
  rows = std::move(decoded);
  return Error();
}

}  // namespace

Error decodeWmiRows(const std::vector<WmiRow>& raw,
                    std::vector<Win32_PerfRawData_PerfOS_Processor>& rows) {
  return decodeAll("Win32_PerfRawData_PerfOS_Processor", raw, rows, [](RowReader& r, auto& row) {
    // The counters below are raw running totals; a percentage needs the difference between two
    // samples, set against the difference in TimeStamp_Sys100NS.
    r.text("Name", row.Name);
    r.number("TimeStamp_Sys100NS", row.TimeStamp_Sys100NS);
    r.number("PercentProcessorTime", row.PercentProcessorTime);
    r.number("PercentUserTime", row.PercentUserTime);
    r.number("PercentPrivilegedTime", row.PercentPrivilegedTime);
    r.number("PercentInterruptTime", row.PercentInterruptTime);
  });
}

Error decodeWmiRows(const std::vector<WmiRow>& raw, std::vector<Win32_OperatingSystem>& rows) {
  return decodeAll("Win32_OperatingSystem", raw, rows, [](RowReader& r, auto& row) {
    r.number("FreePhysicalMemory", row.FreePhysicalMemory);
    r.number("TotalVisibleMemorySize", row.TotalVisibleMemorySize);
  });
}

Error decodeWmiRows(const std::vector<WmiRow>& raw, std::vector<Win32_LogicalDisk>& rows) {
  return decodeAll("Win32_LogicalDisk", raw, rows, [](RowReader& r, auto& row) {
    r.text("DeviceID", row.DeviceID);
    // A drive without a medium has null sizes, which leave both members untouched.
    r.number("FreeSpace", row.FreeSpace);
    r.number("Size", row.Size);
  });
}

Error decodeWmiRows(const std::vector<WmiRow>& raw,
                    std::vector<Win32_PerfRawData_Tcpip_NetworkInterface>& rows) {
  return decodeAll("Win32_PerfRawData_Tcpip_NetworkInterface", raw, rows,
                   [](RowReader& r, auto& row) {
                     r.text("Name", row.Name);
                     // Running totals despite the names: a rate comes from two samples and the
                     // time between them.
                     r.number("BytesReceivedPerSec", row.BytesReceivedPerSec);
                     r.number("BytesSentPerSec", row.BytesSentPerSec);
                     r.number("PacketsReceivedPerSec", row.PacketsReceivedPerSec);
                     r.number("PacketsSentPerSec", row.PacketsSentPerSec);
                     r.number("PacketsReceivedErrors", row.PacketsReceivedErrors);
                     r.number("PacketsOutboundErrors", row.PacketsOutboundErrors);
                   });
}

}  // namespace wdl::os::windows
