// The tracker against a real engine: the tags it builds and keeps, read back from its collection.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "docker/daemon.h"
#include "docker/tags.h"
#include "docker_engine.h"
#include "fake_engine.h"
#include "monitoring/measurement.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace wdl::dockerd {
namespace {

using docker::Daemon;
using docker::idHash;
using Strings = std::vector<std::string>;

using wdl::testing::eventually;

// A real engine takes its time: each wait for it allows a minute.
constexpr auto kEngineLimit = std::chrono::seconds(60);

// Checks the tracker by changing the engine through the CLI and waiting for the expected tags in a
// MemoryTags collection. The fixture starts the engine, imports one image and works out the host
// tag from the engine's own figures; its helpers spell out complete expected tags, so a wrong
// number or name fails as surely as a missing tag. The tests cover the tags through resync and
// events, their recovery after an engine restart, and the container measurements. Waits go through
// eventually(), as the tracker follows the engine in its own time; joined() prints the tags when a
// check fails.
std::string joined(const Strings& tags) {
  std::string out;
  for (const std::string& t : tags) out += "  " + t + "\n";
  return out;
}

class RealEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    Error err = engine.Start();
    ASSERT_TRUE(err.ok()) << err.message();
    Result<std::string> id = engine.importImage("tiny:1");
    ASSERT_TRUE(id.ok()) << id.error().message();
    imageId = *id;
    Result<std::string> info = engine.docker({"info", "--format", "{{.ID}} {{.MemTotal}} {{.NCPU}}"});
    ASSERT_TRUE(info.ok()) << info.error().message();
    char idText[256];
    long long mem = 0;
    int cpus = 0;
    ASSERT_EQ(sscanf(info->c_str(), "%255s %lld %d", idText, &mem, &cpus), 3) << *info;
    hostTag = printf_format::sprintf("px_docker:host=[\"%s\",%d,%d]", std::string(idText),
                                     mem / 1048576, cpus);
  }

  bool has(const std::string& tag) {
    Strings tags = this->tags->sorted();
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
  }
  bool hasPrefix(const std::string& prefix) {
    for (const std::string& t : tags->sorted()) {
      if (t.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  std::string containerTag(const std::string& id, const std::string& name, int mib, int ms) {
    return printf_format::sprintf("px_docker:c-%s=[\"%s\",\"%s\",%d,%d]", id, name, idHash(imageId),
                                  mib, ms);
  }
  std::string imageTag(const std::string& names) {
    return "px_docker:i-" + idHash(imageId) + "=" + names;
  }

  DockerEngine engine;
  std::string imageId;
  std::string hostTag;
  // Starts with one tag inside the tracker's namespace that matches no container and one outside
  // it: the first must disappear, the second must survive.
  std::shared_ptr<docker::testing::MemoryTags> tags =
      std::make_shared<docker::testing::MemoryTags>(Strings{"px_docker:c-stale=[]", "other"});
};

TEST_F(RealEngine, ResyncThenEventsKeepTheTags) {
  ::wdl::testing::LogCapture log;
  // Gives the same image a second name, so one image tag has to list both.
  ASSERT_TRUE(engine.docker({"tag", "tiny:1", "tiny:two"}).ok());
  Result<std::string> web =
      engine.runSleeper("web", "tiny:1", {"-m", "64m", "--memory-reservation", "32m"});
  ASSERT_TRUE(web.ok()) << web.error().message();

  std::shared_ptr<Daemon> daemon = Daemon::NewDaemon(engine.endpoint(), tags);
  ASSERT_TRUE(daemon) << log.text();
  daemon->SetFeatures(docker::LevelTags);
  daemon->Start();

  // Resync: the engine, the tagged image, the running container; the stale tag is gone.
  std::string webTag = containerTag(*web, "/web", 32, 0);
  ASSERT_TRUE(eventually([&] { return has(webTag) && !has("px_docker:c-stale=[]"); }, kEngineLimit))
      << joined(tags->sorted()) << log.text();
  EXPECT_TRUE(has(hostTag)) << joined(tags->sorted());
  // The order of an image's names is not fixed, so either one is accepted.
  EXPECT_TRUE(has(imageTag("[\"tiny:1\",\"tiny:two\"]")) || has(imageTag("[\"tiny:two\",\"tiny:1\"]")))
      << joined(tags->sorted());
  EXPECT_TRUE(has("other"));

  // Start and die.
  Result<std::string> job = engine.runSleeper("job", "tiny:1", {"--cpu-quota", "50000"});
  ASSERT_TRUE(job.ok()) << job.error().message();
  // The quota of 50000 is in microseconds and appears in the tag as 50 milliseconds. No memory
  // option was given, hence 0.
  std::string jobTag = containerTag(*job, "/job", 0, 50);
  ASSERT_TRUE(eventually([&] { return has(jobTag); }, kEngineLimit)) << joined(tags->sorted());
  ASSERT_TRUE(engine.docker({"kill", "job"}).ok());
  ASSERT_TRUE(eventually([&] { return !hasPrefix("px_docker:c-" + *job); }, kEngineLimit))
      << joined(tags->sorted());
  // The end of one container must leave the tag of the other alone.
  EXPECT_TRUE(has(webTag));

  // Untag, tag with a name full of JSON specials, delete.
  ASSERT_TRUE(engine.docker({"rmi", "tiny:two"}).ok());
  ASSERT_TRUE(eventually([&] { return has(imageTag("[\"tiny:1\"]")); }, kEngineLimit))
      << joined(tags->sorted());
  ASSERT_TRUE(engine.docker({"tag", "tiny:1", "tiny:a-b_c.d"}).ok());
  ASSERT_TRUE(eventually(
      [&] {
        return has(imageTag("[\"tiny:1\",\"tiny:a-b_c.d\"]")) ||
               has(imageTag("[\"tiny:a-b_c.d\",\"tiny:1\"]"));
      },
      kEngineLimit))
      << joined(tags->sorted());

  Result<std::string> other = engine.importImage("gone:1");
  ASSERT_TRUE(other.ok());
  // This import needs an id of its own: under the id of tiny:1 the tag would list the other names
  // too.
  std::string otherTag = "px_docker:i-" + idHash(*other) + "=[\"gone:1\"]";
  ASSERT_TRUE(eventually([&] { return has(otherTag); }, kEngineLimit)) << joined(tags->sorted());
  // gone:1 is the image's only name, so removing it deletes the image and its whole tag must go.
  ASSERT_TRUE(engine.docker({"rmi", "gone:1"}).ok());
  ASSERT_TRUE(eventually([&] { return !hasPrefix("px_docker:i-" + idHash(*other)); }, kEngineLimit))
      << joined(tags->sorted());

  // Level 0 removes the namespace.
  daemon->SetFeatures(docker::LevelNone);
  // Compares the complete list, so the host, image and container tags must all be gone and "other"
  // must remain.
  ASSERT_TRUE(eventually([&] { return tags->sorted() == Strings{"other"}; }, kEngineLimit))
      << joined(tags->sorted());
}

TEST_F(RealEngine, TagsCatchUpAfterAnEngineRestart) {
  ::wdl::testing::LogCapture log;
  Result<std::string> web = engine.runSleeper("web", "tiny:1");
  ASSERT_TRUE(web.ok()) << web.error().message();
  std::shared_ptr<Daemon> daemon = Daemon::NewDaemon(engine.endpoint(), tags);
  ASSERT_TRUE(daemon) << log.text();
  daemon->SetFeatures(docker::LevelTags);
  daemon->Start();
  // Started without memory or CPU options, so both figures are 0.
  std::string webTag = containerTag(*web, "/web", 0, 0);
  ASSERT_TRUE(eventually([&] { return has(webTag); }, kEngineLimit)) << joined(tags->sorted());

  // The restart ends the container without a die event the tracker could see.
  engine.Stop();
  // Waiting for this line makes sure that the tracker has noticed the loss before the engine comes
  // back.
  ASSERT_TRUE(
      eventually([&] { return log.contains("docker: event stream ended: "); }, kEngineLimit));
  Error err = engine.Start();
  ASSERT_TRUE(err.ok()) << err.message();
  // The container has no restart policy and stays stopped, so its tag can go only if the tracker
  // compares its tags with the engine afresh.
  ASSERT_TRUE(eventually([&] { return !has(webTag); }, kEngineLimit))
      << joined(tags->sorted()) << log.text();
  EXPECT_TRUE(has(hostTag));

  // Events flow again on the new subscription.
  Result<std::string> job = engine.runSleeper("job", "tiny:1");
  ASSERT_TRUE(job.ok()) << job.error().message();
  ASSERT_TRUE(eventually([&] { return has(containerTag(*job, "/job", 0, 0)); }, kEngineLimit))
      << joined(tags->sorted()) << log.text();
  daemon->Stop();
}

TEST_F(RealEngine, ContainerStatisticsAtLevelAll) {
  ::wdl::testing::LogCapture log;
  Result<std::string> web = engine.runSleeper("web", "tiny:1", {"-m", "64m"});
  ASSERT_TRUE(web.ok()) << web.error().message();
  std::shared_ptr<Daemon> daemon = Daemon::NewDaemon(engine.endpoint(), tags);
  ASSERT_TRUE(daemon) << log.text();
  daemon->SetFeatures(docker::LevelAll);
  daemon->Start();

  std::vector<monitoring::Measurement> got = daemon->Collect(0);
  std::vector<std::string> metrics;
  for (const monitoring::Measurement& m : got) metrics.push_back(m.Metric);
  Strings want = {"web-cpu/cpu-total",       "web-cpu/cpu-user",     "web-cpu/cpu-system",
                  "web-memory/memory-usage", "web-memory/memory-rss", "web-memory/ps_pagefaults",
                  "web-net/if_octets",       "web-net/if_packets",   "web-net/if_errors"};
  // Has to be fatal: the range built next and got[3] further down would run past the end of a
  // shorter list.
  ASSERT_GE(metrics.size(), want.size()) << log.text();
  // The first nine must match in this order, not merely be present.
  EXPECT_EQ(Strings(metrics.begin(), metrics.begin() + want.size()), want);
  // The number of disk metrics is left open, and none at all is accepted.
  for (size_t i = want.size(); i < metrics.size(); ++i) {
    EXPECT_TRUE(metrics[i].rfind("web-disk/disk_", 0) == 0) << metrics[i];
  }
  // Index 3 is web-memory/memory-usage, as the comparison above has established.
  EXPECT_GT(got[3].Values.at(0), 0) << "memory in use";
  // Stamped with the engine's reading time, which is close to now.
  auto age = std::chrono::system_clock::now() - std::chrono::system_clock::time_point(
                                                      got[0].Ts.time_since_epoch());
  // The absolute value allows a stamp slightly ahead of this clock as well as one behind it.
  EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(5));
}

}  // namespace
}  // namespace wdl::dockerd
