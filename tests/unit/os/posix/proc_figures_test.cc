#include "os/posix/proc_figures.h"

#include <gtest/gtest.h>

#include "os/wmi.h"

namespace wdl::os::posix {
namespace {

TEST(ProcFigures, ProcStatRows) {
  const char* text =
      "cpu  712987 10 428557 804873 31815 7 2978 5180 0 0\n"
      "cpu0 45942 0 28096 55566 2226 0 635 329 0 0\n"
      "cpu1 1 2 3 4\n"
      "intr 1 2 3\n"
      "ctxt 123\n";
  Result<std::vector<Win32_PerfRawData_PerfOS_Processor>> rows = parseProcStat(text, 100, 42);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  const auto& total = (*rows)[0];
  EXPECT_EQ(total.Name, "_Total");
  EXPECT_EQ(total.TimeStamp_Sys100NS, 42u);
  EXPECT_EQ(total.PercentUserTime, (712987u + 10ull) * 100000ull);               // user + nice
  EXPECT_EQ(total.PercentProcessorTime, (804873u + 31815ull) * 100000ull);       // idle + iowait
  EXPECT_EQ(total.PercentInterruptTime, (7u + 2978ull) * 100000ull);             // irq + softirq
  EXPECT_EQ(total.PercentPrivilegedTime, (428557u + 7u + 2978ull) * 100000ull);  // + system
  EXPECT_EQ((*rows)[1].Name, "0");
  EXPECT_EQ((*rows)[2].Name, "1");
  EXPECT_EQ((*rows)[2].PercentProcessorTime, 4u * 100000u);
  EXPECT_FALSE(parseProcStat("cpu 1 x 3 4\n", 100, 0).ok());
  EXPECT_FALSE(parseProcStat("cpu 1 2\n", 100, 0).ok());
}

TEST(ProcFigures, Meminfo) {
  Result<Win32_OperatingSystem> m =
      parseMeminfo("MemTotal:       4194304 kB\nMemFree:  100 kB\nMemAvailable:   1048576 kB\n");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->FreePhysicalMemory, 1048576u);
  EXPECT_EQ(m->TotalVisibleMemorySize, 4194304u);
  m = parseMeminfo("MemTotal: 10 kB\nMemFree: 3 kB\n");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->FreePhysicalMemory, 3u);
  EXPECT_FALSE(parseMeminfo("MemFree: 3 kB\n").ok());
}

TEST(ProcFigures, NetDevRowsKeepTheLow32Bits) {
  const char* text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n"
      "    lo:    3507      33    0    0    0     0          0         0     3507      33    0    "
      "0    0     0       0          0\n"
      "  eth0: 4294977296 20 1 0 0 0 0 0 30000 40 2 0 0 0 0 0\n";
  auto rows = parseNetDev(text);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  const auto& eth = (*rows)[1];
  EXPECT_EQ(eth.Name, "eth0");
  EXPECT_EQ(eth.BytesReceivedPerSec, 10000u);  // 2^32 + 10000
  EXPECT_EQ(eth.PacketsReceivedPerSec, 20u);
  EXPECT_EQ(eth.PacketsReceivedErrors, 1u);
  EXPECT_EQ(eth.BytesSentPerSec, 30000u);
  EXPECT_EQ(eth.PacketsSentPerSec, 40u);
  EXPECT_EQ(eth.PacketsOutboundErrors, 2u);
  EXPECT_FALSE(parseNetDev("eth0: 1 2 3\n").ok());
}

TEST(ProcFigures, Mounts) {
  const std::vector<Mount> mounts = parseMounts(
      "/dev/sda1 / ext4 rw 0 0\n"
      "server:/x /mnt/with\\040blank nfs rw 0 0\n"
      "none /odd\\ ext4 rw 0 0\n"
      "short-line\n");
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].point, "/");
  EXPECT_EQ(mounts[0].type, "ext4");
  EXPECT_EQ(mounts[1].point, "/mnt/with blank");
  EXPECT_EQ(mounts[1].type, "nfs");
  EXPECT_EQ(mounts[2].point, "/odd\\");
}

// Only what the disk collector can report is asked for its sizes: a drive name on a local disk.
// No mount point is one, so the hung server of a network mount never holds up a cycle.
TEST(ProcFigures, OnlyReportableLocalMountsAreAskedForTheirSizes) {
  struct Case {
    Mount mount;
    bool wanted;
  };
  const Case cases[] = {
      {{"/", "ext4"}, false},        {{"/home", "xfs"}, false}, {{"/mnt/nas", "nfs4"}, false},
      {{"C:", "ext4"}, true},        {{"C:", "nfs4"}, false},   {{"D:", "cifs"}, false},
      {{"E:", "fuse.sshfs"}, false}, {{"F:", "proc"}, false},   {{"G:", "tmpfs"}, false},
      {{"CD:", "ext4"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sizesWanted(c.mount), c.wanted) << c.mount.point << " " << c.mount.type;
  }
}

// The real machine answers the four queries in their row shapes.
TEST(ProcFigures, DefaultWmiAnswersTheFourQueries) {
  Wmi& wmi = defaultWmi();
  std::vector<Win32_PerfRawData_PerfOS_Processor> cpu;
  ASSERT_FALSE(wmi.query(wmiQueryText("Win32_PerfRawData_PerfOS_Processor", {"Name"}), cpu));
  ASSERT_GE(cpu.size(), 2u);
  EXPECT_EQ(cpu[0].Name, "_Total");
  EXPECT_GT(cpu[0].PercentProcessorTime + cpu[0].PercentUserTime, 0u);
  std::vector<Win32_OperatingSystem> mem;
  ASSERT_FALSE(wmi.query(wmiQueryText("Win32_OperatingSystem", {"FreePhysicalMemory"}), mem));
  ASSERT_EQ(mem.size(), 1u);
  EXPECT_GT(mem[0].TotalVisibleMemorySize, mem[0].FreePhysicalMemory);
  std::vector<Win32_LogicalDisk> disks;
  ASSERT_FALSE(wmi.query(wmiQueryText("Win32_LogicalDisk", {"DeviceID"},
                                      "WHERE FreeSpace IS NOT NULL AND Size IS NOT NULL"),
                         disks));
  // No mount point is a drive name, so none is asked for its sizes and the filter keeps nothing;
  // without the filter every mount is listed.
  EXPECT_TRUE(disks.empty());
  ASSERT_FALSE(wmi.query(wmiQueryText("Win32_LogicalDisk", {"DeviceID"}), disks));
  bool root = false;
  for (const auto& d : disks) root = root || (d.DeviceID == "/" && d.Size == 0);
  EXPECT_TRUE(root);
  std::vector<Win32_PerfRawData_Tcpip_NetworkInterface> ifaces;
  ASSERT_FALSE(
      wmi.query(wmiQueryText("Win32_PerfRawData_Tcpip_NetworkInterface", {"Name"}), ifaces));
  bool lo = false;
  for (const auto& i : ifaces) lo = lo || i.Name == "lo";
  EXPECT_TRUE(lo);
  // Unknown filters are refused rather than ignored.
  EXPECT_TRUE(wmi.query(wmiQueryText("Win32_LogicalDisk", {"DeviceID"}, "WHERE Size > 5"), disks));
  EXPECT_TRUE(wmi.query("SELECT * FROM Win32_Process", disks));
}

}  // namespace
}  // namespace wdl::os::posix
