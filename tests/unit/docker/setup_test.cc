/*
 * Checks that repeated and concurrent set-up calls share one tracker and one monitoring
 * registration, and that a failed step is tried again by a later call. SetupRig gives DockerSetup
 * a fake engine and functions that count their calls, so the tests can tell a reused tracker from
 * a new one. Each setupDockerd call passes a level, an endpoint, a root directory and a debug
 * flag.
 */
#include "docker/setup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_engine.h"
#include "support/log_capture.h"

namespace wdl::docker {
namespace {

using testing::FakeEngine;
using testing::MemoryTags;

struct SetupRig {
  SetupRig()
      : setup([this] { return tags; },
              [this](const std::shared_ptr<Daemon>&) {
                // Counted before the answer is given, so refused registrations count as well.
                ++registrations;
                return monitoring.load();
              },
              systemClock(),
              [this](const std::string& endpoint) -> Result<std::shared_ptr<EngineClient>> {
                ++clients;
                lastEndpoint = endpoint;
                return std::shared_ptr<EngineClient>(engine);
              }) {}

  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<MemoryTags> tags = std::make_shared<MemoryTags>();
  std::atomic<int> registrations{0};
  std::atomic<bool> monitoring{true};
  std::atomic<int> clients{0};
  // Plain string written by the client factory without a lock; the threaded test relies on the
  // factory running just once.
  std::string lastEndpoint;
  // Declared last: its functions use the members above, which must be built before it and outlive
  // it.
  DockerSetup setup;
};

TEST(DockerSetup, LevelsAndTheOneTracker) {
  ::wdl::testing::LogCapture log;
  SetupRig s;
  s.setup.setupDockerd({LevelNone, "unix:///a.sock", "", false});
  EXPECT_FALSE(s.setup.tracker());
  EXPECT_EQ(s.clients, 0);

  s.setup.setupDockerd({LevelTags, "unix:///a.sock", "/host", true});
  std::shared_ptr<Daemon> dock = s.setup.tracker();
  ASSERT_TRUE(dock);
  EXPECT_EQ(s.lastEndpoint, "unix:///a.sock");
  EXPECT_EQ(dock->Features(), LevelTags);
  EXPECT_TRUE(dock->Enabled());
  EXPECT_EQ(dock->RootDir(), "/host");
  EXPECT_TRUE(dock->Debug());
  EXPECT_EQ(s.registrations, 0);

  // Up to all: the same tracker, now a collector; a repeat adds nothing.
  s.setup.setupDockerd({LevelAll, "unix:///other.sock", "/host", false});
  s.setup.setupDockerd({LevelAll, "unix:///other.sock", "/host", false});
  EXPECT_EQ(s.setup.tracker(), dock);
  // Still 1: a differing endpoint does not replace the existing tracker's client.
  EXPECT_EQ(s.clients, 1);
  EXPECT_EQ(s.registrations, 1);
  EXPECT_EQ(dock->Features(), LevelAll);
  EXPECT_FALSE(dock->Debug());

  // Down to none reaches the running tracker.
  s.setup.setupDockerd({LevelNone, "unix:///other.sock", "", false});
  EXPECT_EQ(dock->Features(), LevelNone);
  // Level none changes the features but does not disable the tracker.
  EXPECT_TRUE(dock->Enabled());
}

TEST(DockerSetup, ConcurrentSetUpsMakeOneTrackerAndOneRegistration) {
  SetupRig s;
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // The threads use `s` by reference, so they are joined before it goes out of scope.
    threads.emplace_back([&] { s.setup.setupDockerd({LevelAll, "unix:///a.sock", "", false}); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(s.clients, 1);
  EXPECT_EQ(s.registrations, 1);
}

TEST(DockerSetup, RetriesWhatFailed) {
  ::wdl::testing::LogCapture log;
  SetupRig s;
  s.engine->infoError = Error::New("connection refused");
  s.setup.setupDockerd({LevelTags, "unix:///a.sock", "", false});
  EXPECT_FALSE(s.setup.tracker());
  EXPECT_TRUE(log.contains("docker: cannot communicate with server: connection refused"));

  s.engine->infoError = Error();
  s.monitoring = false;  // no monitoring daemon yet
  s.setup.setupDockerd({LevelAll, "unix:///a.sock", "", false});
  ASSERT_TRUE(s.setup.tracker());
  // This attempt was made and refused; the tracker is kept all the same.
  EXPECT_EQ(s.registrations, 1);
  s.monitoring = true;
  s.setup.setupDockerd({LevelAll, "unix:///a.sock", "", false});
  s.setup.setupDockerd({LevelAll, "unix:///a.sock", "", false});
  EXPECT_EQ(s.registrations, 2);  // registered now, and only once
}

}  // namespace
}  // namespace wdl::docker
