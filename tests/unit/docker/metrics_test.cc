/*
 * Runs one collection cycle of a Daemon against a FakeEngine and a small directory tree that
 * serves as the host's root. Of the four containers in the fixture, a1 answers with statistics and
 * the other three fail in different ways; the test checks the measurements of a1 and the log lines
 * for the failures. Stats answers are found by exact URL, and disk numbers get their names from
 * the tree's diskstats and sys/block.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "docker/container_metrics.h"
#include "docker/daemon.h"
#include "fake_engine.h"
#include "support/log_capture.h"

namespace wdl::docker {
namespace {

using testing::FakeEngine;
using testing::MemoryTags;

// The numbers make the conversions visible. CPU values are divided by 10,000,000 and cut, so
// 1234567890 gives 123 and 19999999 gives 1, not 2. Errors and drops are added: 2+3=5 received,
// 7+8=15 sent. The 8:1 entry and the Total entry must not show up in the result, and as no Read
// operation count is given for 8:0, disk_ops-sda starts with 0.
const char* kStats = R"({"read":"2026-12-21T14:29:54.246472275Z",
  "network":{"rx_bytes":1,"rx_packets":2,"rx_errors":2,"rx_dropped":3,"tx_bytes":5,
             "tx_packets":6,"tx_errors":7,"tx_dropped":8},
  "cpu_stats":{"cpu_usage":{"total_usage":1234567890,"usage_in_usermode":20000000,
               "usage_in_kernelmode":19999999}},
  "memory_stats":{"usage":1675264,"stats":{"total_rss":53248,"total_pgfault":1029}},
  "blkio_stats":{"io_service_bytes_recursive":[{"major":8,"minor":0,"op":"Read","value":4096},
                 {"major":8,"minor":0,"op":"Write","value":512},
                 {"major":8,"minor":1,"op":"Read","value":1},
                 {"major":8,"minor":0,"op":"Total","value":4608}],
                 "io_serviced_recursive":[{"major":8,"minor":0,"op":"Write","value":3}]}})";

// Must equal the requested URL character for character, since FakeEngine looks answers up by it;
// the front part is FakeEngine's BaseUrl.
std::string statsUrl(const std::string& id) {
  return "http://unix.sock/v1.19/containers/" + id + "/stats?stream=false";
}

class DockerMetrics : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() /
           ("wdl-metrics-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(root / "proc");
    // sda gets a sys/block entry and its partition sda1 does not, which is what marks sda as a
    // whole disk.
    std::filesystem::create_directories(root / "sys/block/sda");
    std::ofstream(root / "proc/diskstats") << "   8       0 sda 1 2 3 4 5 6 7 8 9 10 11\n"
                                               "   8       1 sda1 1 2 3 4 5 6 7 8 9 10 11\n";
    engine->containers = {{"a1", {"a1", "/web", "sha256:ff", 0, 0, 0}},
                          {"b2", {"b2", "/gone", "sha256:ff", 0, 0, 0}},
                          {"c3", {"c3", "/bad", "sha256:ff", 0, 0, 0}},
                          {"d4", {"d4", "/down", "sha256:ff", 0, 0, 0}}};
    // d4 has no entry here, so Get refuses its connection.
    engine->answers[statsUrl("a1")] = {"200 OK", kStats};
    engine->answers[statsUrl("b2")] = {"404 Not Found", "{\"message\":\"No such container\"}"};
    engine->answers[statsUrl("c3")] = {"200 OK", "{\"read\":"};
    daemon = Daemon::NewDaemon("unix:///x", tags, systemClock(),
                               [this](const std::string&) -> Result<std::shared_ptr<EngineClient>> {
                                 return std::shared_ptr<EngineClient>(engine);
                               });
    ASSERT_TRUE(daemon);
    daemon->SetRootDir(root.string());
  }
  void TearDown() override {
    // The fixture lets go of the daemon first, while the directory tree still exists.
    daemon.reset();
    std::filesystem::remove_all(root);
  }

  std::filesystem::path root;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<MemoryTags> tags = std::make_shared<MemoryTags>();
  std::shared_ptr<Daemon> daemon;
};

TEST_F(DockerMetrics, OneCycle) {
  ::wdl::testing::LogCapture log;
  EXPECT_TRUE(daemon->Collect(3).empty());  // not started
  daemon->SetFeatures(LevelTags);
  daemon->Start();
  EXPECT_TRUE(daemon->Collect(3).empty());  // tags only
  daemon->SetFeatures(LevelAll);
  daemon->SetDebug(true);

  std::vector<monitoring::Measurement> got = daemon->Collect(0);
  struct Want {
    const char* metric;
    std::vector<double> values;
  } want[] = {
      {"web-cpu/cpu-total", {123}},
      {"web-cpu/cpu-user", {2}},
      {"web-cpu/cpu-system", {1}},
      {"web-memory/memory-usage", {1675264}},
      {"web-memory/memory-rss", {53248}},
      {"web-memory/ps_pagefaults", {1029, 0}},
      {"web-net/if_octets", {1, 5}},
      {"web-net/if_packets", {2, 6}},
      {"web-net/if_errors", {5, 15}},
      {"web-disk/disk_octets-sda", {4096, 512}},
      {"web-disk/disk_ops-sda", {0, 3}},
  };
  // The loop indexes both lists, so a length mismatch has to stop the test here. The order of the
  // measurements is checked as well.
  ASSERT_EQ(got.size(), std::size(want));
  auto read = parseRfc3339("2026-12-21T14:29:54.246472275Z");
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Metric, want[i].metric);
    EXPECT_EQ(got[i].Values, want[i].values) << want[i].metric;
    // Each measurement carries the snapshot's read time, not the time of collection.
    EXPECT_EQ(got[i].Ts.time_since_epoch(), read->time_since_epoch());
  }
  EXPECT_TRUE(log.contains("docker: Reporting monitoring for container web"));
  EXPECT_TRUE(log.contains("docker:   web-net/if_errors [5 15]"));
  // The three failures are an HTTP error status, a body cut short and a refused connection. None
  // of them kept a1 from being reported.
  EXPECT_TRUE(log.contains("docker: Error fetching stats for b2 (" + statsUrl("b2") +
                           "): 404 Not Found"));
  EXPECT_TRUE(log.contains("docker: JSON decode error for: <<{\"read\":>>"));
  EXPECT_TRUE(log.contains("docker: Error fetching stats for container c3: "));
  EXPECT_TRUE(log.contains("docker: Error fetching stats for container d4: Get \"" +
                           statsUrl("d4") + "\": connection refused"));

  // Without a container list there is nothing to measure, so the cycle yields an empty result and
  // a log line.
  engine->listContainersError = Error::New("down");
  EXPECT_TRUE(daemon->Collect(0).empty());
  EXPECT_TRUE(log.contains("docker: Error listing containers: down"));
}

TEST(DockerMetricName, FirstNameWithoutSlashes) {
  // Just the first name counts, and inner slashes are removed too: /a/b becomes ab.
  EXPECT_EQ(metricName({"/web", "/other"}), "web");
  EXPECT_EQ(metricName({"/a/b"}), "ab");
  EXPECT_EQ(metricName({}), "");
}

}  // namespace
}  // namespace wdl::docker
