// "/wdl/docker/control": the Docker tracking level ("none", "tags", "all") and the engine's
// endpoint, kept in the agent's state; a change runs the Docker set-up at once.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "base/error.h"
#include "localapi/router.h"

namespace wdl::localapi {

// What the endpoint needs from start-up, which owns the state and the tracker.
struct DockerControl {
  // The stored level and endpoint, read under the state's read lock.
  std::function<std::pair<int, std::string>()> stored;
  // Stores both under the state's write lock, then saves the state once the lock is released.
  std::function<void(int level, const std::string& host)> store;
  // The Docker set-up from the stored settings (at most one tracker, one collector).
  std::function<void()> setupDockerd;
  // Asks the engine at the endpoint for its information: the socket check.
  std::function<Error(const std::string& endpoint)> checkEngine;
  // Requests the graceful restart of the agent with the reason, in a task of its own.
  std::function<void(const std::string& reason)> restart;
};

// GET (and HEAD) and PUT "/wdl/docker/control".
void addDockerRoutes(Router& router, DockerControl control);

}  // namespace wdl::localapi
