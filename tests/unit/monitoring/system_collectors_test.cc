#include "monitoring/system_collectors.h"

#include <gtest/gtest.h>

#include "base/printf_format.h"
#include "monitoring/daemon.h"
#include "support/log_capture.h"

namespace wdl::monitoring {
namespace {

using wdl::testing::LogCapture;
using Processor = os::Win32_PerfRawData_PerfOS_Processor;
using Disk = os::Win32_LogicalDisk;
using Iface = os::Win32_PerfRawData_Tcpip_NetworkInterface;

// Rows set by the test; every query text is kept.
class FakeWmi : public os::Wmi {
 public:
  Error query(const std::string& wql, std::vector<Processor>& rows) override {
    return answer(wql, cpu, rows);
  }
  Error query(const std::string& wql, std::vector<os::Win32_OperatingSystem>& rows) override {
    return answer(wql, memory, rows);
  }
  Error query(const std::string& wql, std::vector<Disk>& rows) override {
    return answer(wql, disks, rows);
  }
  Error query(const std::string& wql, std::vector<Iface>& rows) override {
    return answer(wql, ifaces, rows);
  }

  std::vector<Processor> cpu;
  std::vector<os::Win32_OperatingSystem> memory;
  std::vector<Disk> disks;
  std::vector<Iface> ifaces;
  // While this is set, each query returns it and leaves the caller's rows untouched.
  Error fail;
  std::vector<std::string> queries;

 private:
  template <class T>
  Error answer(const std::string& wql, const std::vector<T>& from, std::vector<T>& rows) {
    // Recorded before the failure check, so failed queries are kept too.
    queries.push_back(wql);
    if (fail) return fail;
    rows = from;
    return Error();
  }
};

// "metric=v1,v2" per measurement, one per line.
std::string shown(const std::vector<Measurement>& ms) {
  std::string out;
  for (const Measurement& m : ms) {
    out += m.Metric + "=";
    for (size_t i = 0; i < m.Values.size(); ++i)
      out += (i ? "," : "") + printf_format::formatG(m.Values[i]);
    out += "\n";
  }
  return out;
}

// Parameters follow the order in which the collector reports them; the row itself has user before
// privileged and interrupt, so the values are rearranged here.
Processor cpuRow(std::string name, uint64_t idle, uint64_t privileged, uint64_t interrupt,
                 uint64_t user) {
  return {std::move(name), 0, idle, user, privileged, interrupt};
}

// The collectors are built from wmi and clock, so those two must stay declared above them.
struct Collectors {
  FakeWmi wmi;
  FakeClock clock;
  cpuUtilCollector cpu{wmi, clock};
  memoryCollector memory{wmi, clock};
  dfCollector df{wmi, clock};
  interfaceCollector iface{wmi, clock};
  Collectors() {
    // Raw counts are divided by 100000: idle 123400000 gives 1234. System is privileged less
    // interrupt, (50000000 - 20000000) / 100000 = 300. The _Total row is not reported.
    wmi.cpu = {cpuRow("0", 123400000, 50000000, 20000000, 70000000),
               cpuRow("_Total", 123400000, 50000000, 20000000, 70000000)};
    // Free and total in kilobytes, reported in bytes: 1048576 * 1024 = 1073741824 free, and
    // (4194304 - 1048576) * 1024 = 3221225472 used.
    wmi.memory = {{1048576, 4194304}};
    // Just the drive letter is reported, with used as size less free, 5000 - 1000 = 4000. The
    // volume path and "/" are left out.
    wmi.disks = {{"C:", 1000, 5000}, {"\\\\?\\Volume{1234}\\", 1, 2}, {"/", 7, 9}};
    wmi.ifaces = {{"Local Area Connection* 2", 20000, 30000, 5, 6, 1, 2}};
  }
  std::string all(int level) {
    std::string out = shown(cpu.Collect(level));
    out += shown(memory.Collect(level));
    out += shown(df.Collect(level));
    out += shown(iface.Collect(level));
    return out;
  }
};

// Processor figures start at level 2, the other three collectors at level 3. Rows stay the same
// between calls, so the counter guard changes nothing.
TEST(SystemCollectors, WhatEachLevelReports) {
  Collectors c;
  EXPECT_EQ(c.all(0), "");
  EXPECT_EQ(c.all(1), "");
  EXPECT_EQ(c.all(2),
            "cpu-0/cpu-idle=1234\ncpu-0/cpu-system=300\ncpu-0/cpu-interrupt=200\n"
            "cpu-0/cpu-user=700\n");
  EXPECT_EQ(c.all(3),
            "cpu-0/cpu-idle=1234\ncpu-0/cpu-system=300\ncpu-0/cpu-interrupt=200\n"
            "cpu-0/cpu-user=700\n"
            "memory/memory-free=1.073741824e+09\nmemory/memory-used=3.221225472e+09\n"
            "df-C/df_complex-free=1000\ndf-C/df_complex-used=4000\n"
            "interface-Local_Area_Connection_2/if_octets=20000,30000\n"
            "interface-Local_Area_Connection_2/if_packets=5,6\n"
            "interface-Local_Area_Connection_2/if_errors=1,2\n");
}

TEST(SystemCollectors, QueryTexts) {
  Collectors c;
  // At level 3 all four collectors query, once each, so the list below is complete and in call
  // order.
  c.all(3);
  std::vector<std::string> want = {
      "SELECT Name, TimeStamp_Sys100NS, PercentProcessorTime, PercentUserTime, "
      "PercentPrivilegedTime, PercentInterruptTime FROM Win32_PerfRawData_PerfOS_Processor",
      "SELECT FreePhysicalMemory, TotalVisibleMemorySize FROM Win32_OperatingSystem",
      "SELECT DeviceID, FreeSpace, Size FROM Win32_LogicalDisk WHERE FreeSpace IS NOT NULL AND "
      "Size IS NOT NULL",
      "SELECT Name, BytesReceivedPerSec, BytesSentPerSec, PacketsReceivedPerSec, "
      "PacketsSentPerSec, PacketsReceivedErrors, PacketsOutboundErrors FROM "
      "Win32_PerfRawData_Tcpip_NetworkInterface WHERE BytesReceivedPerSec > 10000 AND "
      "BytesSentPerSec > 10000"};
  EXPECT_EQ(c.wmi.queries, want);
}

// Counters that go backwards keep their previous value, also across a period below level 2.
TEST(SystemCollectors, CounterGuard) {
  struct Case {
    uint64_t idle1, idle2;
    std::string want;
  };
  const Case cases[] = {
      {100000, 200000, "1 2"},
      {200000, 100000, "2 2"},
      {200000, 200000, "2 2"},
  };
  for (const Case& k : cases) {
    Collectors c;
    c.wmi.cpu = {cpuRow("0", k.idle1, 0, 0, 0), cpuRow("_Total", 0, 0, 0, 0)};
    std::vector<Measurement> first = c.cpu.Collect(2);
    c.wmi.cpu = {cpuRow("0", k.idle2, 0, 0, 0), cpuRow("_Total", 0, 0, 0, 0)};
    EXPECT_TRUE(c.cpu.Collect(1).empty());
    std::vector<Measurement> second = c.cpu.Collect(3);
    EXPECT_EQ(printf_format::formatG(first[0].Values[0]) + " " +
                  printf_format::formatG(second[0].Values[0]),
              k.want);
  }
  StatMap now = {{"a", 1}, {"b", 5}, {"new", 0}};
  sanityCheckWMI(now, {{"a", 2}, {"b", 4}});
  EXPECT_EQ(now, (StatMap{{"a", 2}, {"b", 5}, {"new", 0}}));
}

// Processor numbers that do not fit the rows fail the sample instead of mislabelling it.
TEST(SystemCollectors, ProcessorNumbering) {
  struct Case {
    std::vector<std::string> names;
    std::string want;  // the processors reported, or the logged error
  };
  // With n rows the numbers must cover 0 to n - 2, in any order and once each; "0x1" and "00" are
  // read as 1 and 0. Three rows with two totals promise two processors but name one, so processor
  // 1 is missing. The total's name must match exactly, or it is parsed as a number. No rows at all
  // give neither output nor an error.
  const Case cases[] = {
      {{"1", "0", "_Total"}, "cpu-0 cpu-1"},
      {{"0x1", "00", "_Total"}, "cpu-0 cpu-1"},
      {{"0", "1"}, "processor 1 does not fit a list of 1 processors"},
      {{"0"}, "processor 0 does not fit a list of 0 processors"},
      {{"0", "2", "_Total"}, "processor 2 does not fit a list of 2 processors"},
      {{"0", "0", "_Total"}, "processor 0 does not fit a list of 2 processors"},
      {{"0", "_total"}, "strconv.ParseInt: parsing \"_total\": invalid syntax"},
      {{"0,1", "_Total"}, "strconv.ParseInt: parsing \"0,1\": invalid syntax"},
      {{"-1", "_Total"}, "processor -1 does not fit a list of 1 processors"},
      {{"0", "_Total", "_Total"}, "processor 1 is missing from the rows"},
      {{}, ""},
  };
  for (const Case& k : cases) {
    LogCapture log;
    Collectors c;
    c.wmi.cpu.clear();
    for (const std::string& n : k.names) c.wmi.cpu.push_back(cpuRow(n, 0, 0, 0, 0));
    std::string got;
    for (const Measurement& m : c.cpu.Collect(2)) {
      std::string p = m.Metric.substr(0, m.Metric.find('/'));
      // Each processor has several measurements, so its name is added just the first time.
      if (got.find(p) == std::string::npos) got += (got.empty() ? "" : " ") + p;
    }
    // A bad row must cost the whole sample: if processor 0 were still reported, got would hold its
    // name and not the error.
    if (got.empty() && !log.lines().empty()) {
      got = log.lines()[0];
      EXPECT_EQ(got.rfind("monitoring WMI query failed with: ", 0), 0u) << got;
      // sizeof counts the closing zero byte, hence the - 1.
      got = got.substr(sizeof("monitoring WMI query failed with: ") - 1);
    }
    EXPECT_EQ(got, k.want);
  }
}

TEST(SystemCollectors, QueryFailuresAreLoggedAndCostOnlyThatCollector) {
  LogCapture log;
  Collectors c;
  c.wmi.fail = Error::New("0x80041010");
  EXPECT_EQ(c.all(3), "");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "monitoring WMI query failed with: 0x80041010",
                             "memory stats query failed with: 0x80041010",
                             "df stats query failed with: 0x80041010",
                             "interfaces stats query failed with: 0x80041010"}));
  c.wmi.fail = Error();
  // A query that succeeds without rows counts as a failure for memory.
  c.wmi.memory.clear();
  EXPECT_EQ(shown(c.memory.Collect(3)), "");
  EXPECT_TRUE(log.contains("memory stats query failed with: no Win32_OperatingSystem row"));
}

TEST(SystemCollectors, DiskAndInterfaceNames) {
  Collectors c;
  // A name must be one character and a colon, so "DD:" and the empty name are skipped. Case is
  // kept, which makes D and d two disks.
  c.wmi.disks = {{"D:", 1, 1}, {"DD:", 1, 1}, {"d:", 1, 1}, {"_:", 2, 2}, {"", 1, 1}};
  EXPECT_EQ(shown(c.df.Collect(3)),
            "df-D/df_complex-free=1\ndf-D/df_complex-used=0\n"
            "df-d/df_complex-free=1\ndf-d/df_complex-used=0\n"
            "df-_/df_complex-free=2\ndf-_/df_complex-used=0\n");
  // Each run of other characters becomes one underscore, so ") " gives a single one; those at the
  // ends are kept, as in "_x_". Zero counters are still reported, because the traffic limit is in
  // the query text and not in the collector.
  c.wmi.ifaces = {{"Intel(R) PRO/1000 MT", 1, 2, 3, 4, 5, 6}, {"eth0", 0, 0, 0, 0, 0, 0},
                  {"(x)", 0, 0, 0, 0, 0, 0}};
  std::vector<Measurement> ms = c.iface.Collect(3);
  // Three measurements per interface, so the names below are read at 0, 3 and 6.
  ASSERT_EQ(ms.size(), 9u);
  EXPECT_EQ(ms[0].Metric, "interface-Intel_R_PRO_1000_MT/if_octets");
  EXPECT_EQ(ms[3].Metric, "interface-eth0/if_octets");
  EXPECT_EQ(ms[6].Metric, "interface-_x_/if_octets");
}

TEST(SystemCollectors, RegisteredInOrderOnTheRealMachine) {
  FakeClock clock;
  std::vector<std::string> uploads;
  // The daemon is never started and CollectData is called directly, so the empty upload function
  // is not needed.
  auto daemon = Daemon::NewDaemon(std::chrono::seconds(20), "1", "AB-12345678", {}, {}, clock);
  osSetupCollectors(*daemon, os::defaultWmi(), clock);
  std::string text = daemon->CollectData(3);
  // This machine has processors and memory; its mount points have no drive letter.
  EXPECT_EQ(text.rfind("PUTVAL AB-12345678/cpu-0/cpu-idle interval=20 ", 0), 0u) << text;
  EXPECT_NE(text.find("/memory/memory-free "), std::string::npos);
  EXPECT_LT(text.find("/cpu-"), text.find("/memory/"));
  EXPECT_EQ(text.find("/df-"), std::string::npos);
}

}  // namespace
}  // namespace wdl::monitoring
