// A hung engine holds up its callers only until a deadline: every request has one, and the event
// stream, which may rightly be quiet for hours, ends only when the engine stops answering.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "docker/engine_client.h"
#include "stalled_engine.h"
#include "support/eventually.h"
#include "support/returns.h"

namespace wdl::docker {
namespace {

using namespace std::chrono_literals;
using testing::StalledEngine;
using wdl::testing::eventually;
using wdl::testing::returns;

constexpr EngineTimeouts kShort{std::chrono::milliseconds(300), std::chrono::milliseconds(300)};

std::shared_ptr<EngineClient> clientFor(const StalledEngine& engine) {
  Result<std::shared_ptr<EngineClient>> client = newTimedEngineClient(engine.endpoint(), kShort);
  EXPECT_TRUE(client.ok());
  return client.ok() ? *client : nullptr;
}

TEST(EngineDeadline, EveryRequestToAHungEngineTimesOut) {
  StalledEngine engine(/*pings=*/false);
  std::shared_ptr<EngineClient> client = clientFor(engine);
  ASSERT_TRUE(client);
  const std::pair<const char*, std::function<Error()>> calls[] = {
      {"Info", [&] { return client->Info().error(); }},
      {"ListContainers", [&] { return client->ListContainers().error(); }},
      {"InspectContainer", [&] { return client->InspectContainer("abc").error(); }},
      {"ListImages", [&] { return client->ListImages().error(); }},
      {"Get",
       [&] {
         return client->Get(client->BaseUrl() + "/v1.15/containers/abc/stats?stream=0").error();
       }},
  };
  for (const auto& [name, call] : calls) {
    Error err;
    const std::function<Error()>& request = call;
    returns(name, [&] { err = request(); });
    EXPECT_TRUE(err.timedOut()) << name << ": " << err.message();
  }
}

TEST(EngineDeadline, TheEventStreamOfAHungEngineEnds) {
  StalledEngine engine(/*pings=*/false);
  std::shared_ptr<EngineClient> client = clientFor(engine);
  ASSERT_TRUE(client);
  Error err;
  bool subscribed = false;
  returns("MonitorEvents", [&] {
    err =
        client->MonitorEvents([&] { subscribed = true; }, [](const Event&) {}, [](const Error&) {});
  });
  EXPECT_FALSE(subscribed);
  EXPECT_TRUE(err.message().starts_with("event stream idle and the engine not answering: "))
      << err.message();
}

// A live engine with nothing to report keeps its stream: the idle check pings it again and again
// and leaves the stream open until it is stopped.
TEST(EngineDeadline, AQuietStreamOfALiveEngineStaysOpen) {
  StalledEngine engine(/*pings=*/true);
  std::shared_ptr<EngineClient> client = clientFor(engine);
  ASSERT_TRUE(client);
  std::atomic<bool> subscribed{false}, ended{false};
  Error err;
  std::thread stream([&] {
    err =
        client->MonitorEvents([&] { subscribed = true; }, [](const Event&) {}, [](const Error&) {});
    ended = true;
  });
  EXPECT_TRUE(eventually([&] { return engine.pingsAnswered() >= 3; }));
  EXPECT_TRUE(subscribed);
  EXPECT_FALSE(ended);
  client->StopEvents();
  stream.join();
  EXPECT_FALSE(err.message().starts_with("event stream idle")) << err.message();
}

}  // namespace
}  // namespace wdl::docker
