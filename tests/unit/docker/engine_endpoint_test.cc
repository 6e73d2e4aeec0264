// Which endpoints each system's client takes, and how it reaches them: the base URL of its
// requests, or why the endpoint is refused.
#include <gtest/gtest.h>

#include "docker/engine_client.h"

namespace wdl::docker {
namespace {

std::string outcome(const std::string& endpoint) {
  Result<std::shared_ptr<EngineClient>> client = newEngineClient(endpoint);
  return client.ok() ? (*client)->BaseUrl() : client.error().message();
}

TEST(EngineEndpoint, EachSystemReachesTheEngineItsOwnWay) {
  struct Case {
    std::string endpoint, posix, windows;
  };
  const std::string noPipes = " (named pipes exist only on Windows)";
  const Case cases[] = {
      // The default endpoint: where the engine listens on each system.
      {"unix:///var/run/docker.sock", "http://unix.sock", "http://npipe.sock"},
      {"unix:///run/user/1000/docker.sock", "http://unix.sock", "http://unix.sock"},
      {"tcp://127.0.0.1:2375", "http://127.0.0.1:2375", "http://127.0.0.1:2375"},
      {"127.0.0.1:2375", "http://127.0.0.1:2375", "http://127.0.0.1:2375"},
      {"npipe:////./pipe/docker_engine",
       "invalid endpoint: npipe:////./pipe/docker_engine" + noPipes, "http://npipe.sock"},
      {"npipe://./pipe/docker_engine", "invalid endpoint: npipe://./pipe/docker_engine" + noPipes,
       "http://npipe.sock"},
      // Only the local machine's pipes, and only pipes.
      {"npipe:////host/pipe/docker_engine",
       "invalid endpoint: npipe:////host/pipe/docker_engine" + noPipes,
       "invalid endpoint: npipe:////host/pipe/docker_engine"},
      {"npipe:////./pipe/", "invalid endpoint: npipe:////./pipe/" + noPipes,
       "invalid endpoint: npipe:////./pipe/"},
      {"npipe://", "invalid endpoint: npipe://" + noPipes, "invalid endpoint: npipe://"},
      {"unix://", "invalid endpoint: unix://", "invalid endpoint: unix://"},
      {"https://engine:2376", "invalid endpoint: https://engine:2376",
       "invalid endpoint: https://engine:2376"},
  };
  for (const Case& c : cases) {
#ifdef _WIN32
    EXPECT_EQ(outcome(c.endpoint), c.windows) << c.endpoint;
#else
    EXPECT_EQ(outcome(c.endpoint), c.posix) << c.endpoint;
#endif
  }
}

}  // namespace
}  // namespace wdl::docker
