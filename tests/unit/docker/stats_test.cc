/*
 * Checks the decoding of a container statistics snapshot and the naming of its block devices.
 * parseRfc3339 turns the read time into a time point, decodeStats turns the JSON into
 * ContainerStats, and DiskNames maps the major and minor numbers of the block entries to disk
 * names found under a root directory. The disk tests work on a temporary tree, so that the table
 * can be absent, filled or replaced between lookups.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "docker/container_stats.h"
#include "docker/disk_names.h"
#include "os/os.h"

namespace wdl::docker {
namespace {

using namespace std::chrono;

TEST(DockerStats, Rfc3339) {
  // An offset is taken off to reach UTC: 15:29:54.5+01:00 is 14:29:54.5Z. Digits past the ninth
  // are cut, so .1234567891 gives 123456789 ns. The years 0001 and 2300 lie outside what
  // nanoseconds since 1970 can express in a signed 64-bit integer, which ends in 2262.
  struct Case {
    const char* text;
    int64_t unixNs;  // -1: refused
  } cases[] = {
      {"2026-12-21T14:29:54.246472275Z", 1797863394246472275},
      {"2026-12-21T14:29:54Z", 1797863394000000000},
      {"2026-12-21T15:29:54.5+01:00", 1797863394500000000},
      {"2026-12-21T13:29:54.1234567891-01:00", 1797863394123456789},
      {"2026-12-21 14:29:54Z", -1},
      {"2026-02-30T00:00:00Z", -1},
      {"2026-12-21T14:29:54", -1},
      {"2026-12-21T14:29:54.Z", -1},
      {"0001-01-01T00:00:00Z", -1},  // the engine's zero time
      {"2300-01-01T00:00:00Z", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    auto t = parseRfc3339(c.text);
    if (c.unixNs == -1) {
      EXPECT_FALSE(t.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(t.ok()) << c.text;
    EXPECT_EQ(duration_cast<nanoseconds>(t->time_since_epoch()).count(), c.unixNs) << c.text;
  }
}

const char* kSnapshot = R"({"read":"2026-12-21T14:29:54.246472275Z",
  "network":{"rx_bytes":1,"rx_packets":2,"rx_errors":2,"rx_dropped":3,"tx_bytes":5,
             "tx_packets":6,"tx_errors":7,"tx_dropped":8},
  "cpu_stats":{"cpu_usage":{"total_usage":1234567890,"usage_in_usermode":20000000,
               "usage_in_kernelmode":10000000,"percpu_usage":[1,2]}},
  "memory_stats":{"usage":1675264,"stats":{"total_rss":53248,"total_pgfault":1029}},
  "blkio_stats":{"io_service_bytes_recursive":[{"major":8,"minor":0,"op":"Read","value":4096},
                 {"major":8,"minor":0,"op":"Total","value":4096}],
                 "io_serviced_recursive":null}})";

TEST(DockerStats, Decode) {
  Result<ContainerStats> s = decodeStats(kSnapshot);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->network.rx_dropped, 3u);
  EXPECT_EQ(s->network.tx_dropped, 8u);
  EXPECT_EQ(s->cpu.total_usage, 1234567890u);
  EXPECT_EQ(s->memoryUsage, 1675264u);
  EXPECT_EQ(s->memoryStats.at("total_pgfault"), 1029u);
  // A key that the snapshot leaves out stays absent from the map and is not stored as 0.
  EXPECT_EQ(s->memoryStats.count("total_pgmajfault"), 0u);
  // The decoder keeps the Total entry; dropping it is left to DiskNames::remap.
  ASSERT_EQ(s->ioServiceBytes.size(), 2u);
  EXPECT_EQ(s->ioServiceBytes[0].op, "Read");
  EXPECT_TRUE(s->ioServiced.empty());

  // The read time alone is enough for a valid snapshot; missing counters are 0.
  Result<ContainerStats> bare = decodeStats(R"({"read":"2026-12-21T14:29:54Z"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->cpu.total_usage, 0u);

  // Where a field is at fault, the message has to name it. Counters are unsigned integers, so -1
  // and 1.5 are refused rather than converted.
  struct Bad {
    const char* text;
    const char* has;
  } bad[] = {
      {"{}", "no read time"},
      {R"({"read":"yesterday"})", "cannot parse time"},
      {R"({"read":"2026-12-21T14:29:54Z","network":{"rx_bytes":-1}})", "rx_bytes"},
      {R"({"read":"2026-12-21T14:29:54Z","memory_stats":{"usage":1.5}})", "usage"},
      {R"({"read":"2026-12-21T14:29:54Z","memory_stats":{"stats":{"total_rss":"x"}}})",
       "total_rss"},
      {R"({"read":"2026-12-21T14:29:54Z","cpu_stats":[]})", "cpu_stats"},
      {R"({"read":"2026-12-21T14:29:54Z","blkio_stats":{"io_serviced_recursive":[7]}})",
       "io_serviced_recursive"},
      {R"({"read":"2026-12-21T14:29:54Z",)", "parse error"},
      {"[]", "not an object"},
  };
  for (const Bad& b : bad) {
    Result<ContainerStats> r = decodeStats(b.text);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_NE(r.error().message().find(b.has), std::string::npos) << r.error().message();
  }
}

class DiskNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() /
           ("wdl-disks-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(root / "proc");
    // sysfs writes a slash in a device name as !, so cciss/c0d0 of diskstats is found here as
    // cciss!c0d0.
    for (const char* d : {"sda", "cciss!c0d0", "nvme0n1"}) {
      std::filesystem::create_directories(root / "sys/block" / d);
    }
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  // Replaces the whole table; the temporary stream is closed at the end of the statement, so the
  // next lookup sees the text.
  void diskstats(const std::string& text) { std::ofstream(root / "proc/diskstats") << text; }

  std::filesystem::path root;
  std::vector<std::string> logged;
  // Declared after `logged`, which its callback appends to.
  DiskNames names{os::defaultOs(), [this](const std::string& line) { logged.push_back(line); }};
};

TEST_F(DiskNamesTest, NamesWholeDisksOnly) {
  diskstats(
      "   8       0 sda 1 2 3 4 5 6 7 8 9 10 11\n"
      "   8       1 sda1 1 2 3 4 5 6 7 8 9 10 11\n"
      " 104       0 cciss/c0d0 1 2 3 4 5 6 7 8 9 10 11\n"
      " 259       0 nvme0n1 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n"
      "x\n");
  // Four devices but two names: 8:1 is a partition without a sys/block entry, and the line for
  // 259:0 has 18 fields where the accepted ones have 14, so neither is named. The Total of 300
  // belongs to neither Read nor Write and is dropped.
  std::vector<BlkioEntry> entries = {
      {8, 0, "Read", 100}, {8, 0, "Write", 200}, {8, 0, "Total", 300},
      {8, 1, "Read", 7},   {104, 0, "Write", 9}, {259, 0, "Read", 5},
  };
  std::map<std::string, ReadWrite> got = names.remap(root.string(), entries);
  // Checked before the accesses below, because operator[] would add a missing key with zeros.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got["sda"].Read, 100u);
  EXPECT_EQ(got["sda"].Write, 200u);
  EXPECT_EQ(got["cciss!c0d0"].Read, 0u);
  EXPECT_EQ(got["cciss!c0d0"].Write, 9u);
  EXPECT_TRUE(logged.empty());

  // Filled once: a device added later stays unnamed.
  diskstats("   8      16 sdb 1 2 3 4 5 6 7 8 9 10 11\n");
  std::filesystem::create_directories(root / "sys/block/sdb");
  EXPECT_FALSE(names.lookup(root.string(), 8, 16));
}

TEST_F(DiskNamesTest, AbsentTableIsRetried) {
  EXPECT_FALSE(names.lookup(root.string(), 8, 0));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "read " + root.string() + "/proc/diskstats failed with: open " +
                           root.string() + "/proc/diskstats: no such file or directory");
  // Newer kernels' lines have more fields and name nothing, so the table stays absent.
  diskstats("   8       0 sda 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n");
  EXPECT_FALSE(names.lookup(root.string(), 8, 0));
  diskstats("   8       0 sda 1 2 3 4 5 6 7 8 9 10 11\n");
  // Nothing was remembered from the two failed lookups, so the third reads the file again and now
  // finds a name.
  EXPECT_EQ(names.lookup(root.string(), 8, 0), "sda");
}

}  // namespace
}  // namespace wdl::docker
