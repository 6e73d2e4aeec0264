// The WMI client against the system's WMI service (Wine's under the build machine), and the
// decoding of rows in the shape WMI hands them over: 64-bit integers as decimal text, 32-bit ones
// as numbers, absent values as null.
#include "os/wmi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>

#include "os/windows/wmi_rows.h"

namespace wdl::os {
namespace {

using ::testing::HasSubstr;
using windows::decodeWmiRows;
using windows::WmiRow;

// Both the live query and the decoding test use this constant, and the decoding test compares it
// with a literal, so a change to the property list has to be made there as well.
const std::string kProcessorQuery = wmiQueryText(
    "Win32_PerfRawData_PerfOS_Processor", {"Name", "TimeStamp_Sys100NS", "PercentProcessorTime",
                                           "PercentUserTime", "PercentPrivilegedTime",
                                           "PercentInterruptTime"});
// Both conditions must hold, and strictly: an interface with 50000 received and 9000 sent is left
// out, and so is one at exactly 10000.
const std::string kInterfaceQuery = wmiQueryText(
    "Win32_PerfRawData_Tcpip_NetworkInterface",
    {"Name", "BytesReceivedPerSec", "BytesSentPerSec", "PacketsReceivedPerSec",
     "PacketsSentPerSec", "PacketsReceivedErrors", "PacketsOutboundErrors"},
    "WHERE BytesReceivedPerSec > 10000 AND BytesSentPerSec > 10000");

TEST(WindowsWmiTest, MemoryAndDisksFromTheSystem) {
  std::vector<Win32_OperatingSystem> os;
  Error err = defaultWmi().query(
      wmiQueryText("Win32_OperatingSystem", {"FreePhysicalMemory", "TotalVisibleMemorySize"}), os);
  ASSERT_FALSE(err) << err.message();
  // Asserted rather than expected, because os[0] is read next and would be out of range on an
  // empty result.
  ASSERT_EQ(os.size(), 1u);
  EXPECT_GT(os[0].FreePhysicalMemory, 0u);
  EXPECT_GT(os[0].TotalVisibleMemorySize, os[0].FreePhysicalMemory);

  std::vector<Win32_LogicalDisk> disks;
  // A drive without a medium has null sizes, which would decode to zero; the clause keeps such
  // rows away from the size checks below.
  err = defaultWmi().query(wmiQueryText("Win32_LogicalDisk", {"DeviceID", "FreeSpace", "Size"},
                                        "WHERE FreeSpace IS NOT NULL AND Size IS NOT NULL"),
                           disks);
  ASSERT_FALSE(err) << err.message();
  // Rows may come in any order, so the loop looks for the drive by name and the flag records that
  // it was met. Without the flag, a result lacking C: would skip both size checks and still pass.
  bool systemDrive = false;
  for (const auto& disk : disks) {
    if (disk.DeviceID == "C:") {
      systemDrive = true;
      EXPECT_GT(disk.Size, 0u);
      // Equality is allowed, since free space may reach the full size but not exceed it.
      EXPECT_LE(disk.FreeSpace, disk.Size);
    }
  }
  EXPECT_TRUE(systemDrive) << "no row for C:";
}

// The performance classes: from the system where it has them. Wine has none (it answers a class
// it does not know with no rows rather than an error) and says so.
TEST(WindowsWmiTest, PerformanceClassesFromTheSystem) {
  // Covers both ways of getting no answer: a set error prints its message, an unset one prints "no
  // rows". It adds a note to the output and a property to the test's record but no failure, so the
  // test still passes on such a system.
  auto notAnswered = [&](const char* className, const Error& err) {
    std::cout << "[ NOTE     ] " << className << " is not answered here ("
              << (err ? err.message() : "no rows")
              << "): its rows are checked by DecodesRowsInTheShapeWmiGives\n";
    RecordProperty(className, "not answered by this system");
  };
  std::vector<Win32_PerfRawData_PerfOS_Processor> processors;
  Error err = defaultWmi().query(kProcessorQuery, processors);
  if (err || processors.empty()) {
    notAnswered("Win32_PerfRawData_PerfOS_Processor", err);
  } else {
    // One processor already gives two rows, its own and the total. The size is asserted before
    // back() is used, and the next check relies on the total being the last row.
    ASSERT_GE(processors.size(), 2u) << "processor 0 and _Total";
    EXPECT_EQ(processors.back().Name, "_Total");
    EXPECT_GT(processors.back().TimeStamp_Sys100NS, 0u);
  }
  // Busy interfaces only: no rows is a valid answer of a quiet machine, too.
  std::vector<Win32_PerfRawData_Tcpip_NetworkInterface> interfaces;
  err = defaultWmi().query(kInterfaceQuery, interfaces);
  // Unlike the processor query, an empty result is not noted here; only an error is.
  if (err) notAnswered("Win32_PerfRawData_Tcpip_NetworkInterface", err);
}

TEST(WindowsWmiTest, DecodesRowsInTheShapeWmiGives) {
  // Properties are joined in the order given, and without a third argument the text ends at the
  // class name, with no trailing space.
  EXPECT_EQ(kProcessorQuery,
            "SELECT Name, TimeStamp_Sys100NS, PercentProcessorTime, PercentUserTime, "
            "PercentPrivilegedTime, PercentInterruptTime FROM Win32_PerfRawData_PerfOS_Processor");
  // The first row holds the largest 64-bit value, 2^64 - 1, as text and one explicit null. The
  // second leaves three properties out altogether, so null and missing are checked separately.
  std::vector<WmiRow> raw = {
      {{"Name", std::string("0")}, {"TimeStamp_Sys100NS", std::string("133480000000000000")},
       {"PercentProcessorTime", std::string("18446744073709551615")},
       {"PercentUserTime", std::string("1200")}, {"PercentPrivilegedTime", std::string("300")},
       {"PercentInterruptTime", std::monostate{}}},
      {{"Name", std::string("_Total")}, {"TimeStamp_Sys100NS", std::string("133480000000000000")},
       {"PercentProcessorTime", std::string("5")}},
  };
  std::vector<Win32_PerfRawData_PerfOS_Processor> processors;
  ASSERT_FALSE(decodeWmiRows(raw, processors));
  ASSERT_EQ(processors.size(), 2u);
  EXPECT_EQ(processors[0].Name, "0");
  EXPECT_EQ(processors[0].TimeStamp_Sys100NS, 133480000000000000u);
  // This value needs the full unsigned range; reading the text as a signed 64-bit number could not
  // yield it.
  EXPECT_EQ(processors[0].PercentProcessorTime, 18446744073709551615u);
  EXPECT_EQ(processors[0].PercentUserTime, 1200u);
  EXPECT_EQ(processors[0].PercentInterruptTime, 0u) << "null is zero";
  EXPECT_EQ(processors[1].Name, "_Total");
  EXPECT_EQ(processors[1].PercentUserTime, 0u) << "a property not given is zero";

  // The 32-bit counters of an interface come as numbers (a negative VT_I4 is already read as
  // its unsigned value).
  std::vector<WmiRow> ifaceRaw = {{{"Name", std::string("Intel[R] Ethernet #2")},
                                   {"BytesReceivedPerSec", uint64_t{4294967295u}},
                                   {"BytesSentPerSec", uint64_t{20000}},
                                   {"PacketsReceivedPerSec", uint64_t{7}},
                                   {"PacketsSentPerSec", uint64_t{8}},
                                   {"PacketsReceivedErrors", uint64_t{0}},
                                   {"PacketsOutboundErrors", std::string("3")}}};
  std::vector<Win32_PerfRawData_Tcpip_NetworkInterface> interfaces;
  ASSERT_FALSE(decodeWmiRows(ifaceRaw, interfaces));
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_EQ(interfaces[0].Name, "Intel[R] Ethernet #2");
  // 2^32 - 1 is the largest value a 32-bit field holds; the next one up, as text, is refused in
  // BadValuesNameClassAndProperty.
  EXPECT_EQ(interfaces[0].BytesReceivedPerSec, 4294967295u);
  // This counter was given as text while its neighbours were numbers: a 32-bit field accepts
  // either form.
  EXPECT_EQ(interfaces[0].PacketsOutboundErrors, 3u);

  std::vector<Win32_LogicalDisk> disks;
  // The row spells the key DeviceId while the field is DeviceID, so this row is filled only if the
  // lookup ignores case.
  ASSERT_FALSE(decodeWmiRows({{{"DeviceId", std::string("C:")},
                               {"FreeSpace", std::string("1073741824")},
                               {"Size", std::string("68719476736")}}},
                             disks));
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].DeviceID, "C:") << "names match whatever their case";
  // 64 * 2^30, which would be cut off if the size passed through 32 bits.
  EXPECT_EQ(disks[0].Size, 68719476736u);
}

TEST(WindowsWmiTest, BadValuesNameClassAndProperty) {
  struct Case {
    WmiRow row;
    std::string error;
  };
  // A trailing letter, an empty text, a sign and 2^64, one past the 64-bit range, all end in the
  // same "is not a number" message, with the offending text quoted.
  const Case cases[] = {
      {{{"FreePhysicalMemory", std::string("12k")}},
       "wmi: Win32_OperatingSystem.FreePhysicalMemory: \"12k\" is not a number"},
      {{{"FreePhysicalMemory", std::string("")}},
       "wmi: Win32_OperatingSystem.FreePhysicalMemory: \"\" is not a number"},
      {{{"TotalVisibleMemorySize", std::string("-1")}},
       "wmi: Win32_OperatingSystem.TotalVisibleMemorySize: \"-1\" is not a number"},
      {{{"TotalVisibleMemorySize", std::string("18446744073709551616")}},
       "wmi: Win32_OperatingSystem.TotalVisibleMemorySize: \"18446744073709551616\" is not a "
       "number"},
  };
  for (const Case& c : cases) {
    // Starts with one default row, so that a size of 1 afterwards shows that a failed decode
    // neither cleared the vector nor appended to it.
    std::vector<Win32_OperatingSystem> rows{Win32_OperatingSystem{}};
    Error err = decodeWmiRows({c.row}, rows);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(rows.size(), 1u) << "the rows are left as they were";
  }
  std::vector<Win32_PerfRawData_Tcpip_NetworkInterface> interfaces;
  // A number is not turned into the text "3" for a text field; the mismatch is an error.
  Error err = decodeWmiRows({{{"Name", uint64_t{3}}}}, interfaces);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "wmi: Win32_PerfRawData_Tcpip_NetworkInterface.Name: a number where a text belongs");
  // 2^32 parses as a 64-bit number but is one too large for this field, so the range message
  // appears, with the value unquoted, instead of "is not a number".
  err = decodeWmiRows({{{"BytesSentPerSec", std::string("4294967296")}}}, interfaces);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "wmi: Win32_PerfRawData_Tcpip_NetworkInterface.BytesSentPerSec: 4294967296 does not "
            "fit 32 bits");
}

}  // namespace
}  // namespace wdl::os
