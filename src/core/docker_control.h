// Docker tracking in the agent: the control endpoint's hook and the set-up from the stored level
// and endpoint, at start-up and from the endpoint.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/state.h"
#include "docker/setup.h"
#include "lifecycle/lifecycle.h"
#include "localapi/router.h"
#include "monitoring/daemon.h"
#include "tag/self_collection.h"

namespace wdl::core {

// What Docker tracking uses of the agent, and the set-up it makes. Every pointer is to a value
// that lives as long as the process.
struct DockerWiring {
  StateStore* state = nullptr;
  std::string stateFile;  // where the endpoint saves a change; empty: nowhere (self-check)
  std::string rootDir;    // the root-filesystem option
  tag::SelfCollection* tags = nullptr;
  // The monitoring daemon, null until monitoring is set up: container metrics need it.
  std::function<std::shared_ptr<monitoring::Daemon>()> monitoringDaemon;
  // Asked for a graceful restart when the engine's socket refuses access.
  lifecycle::Lifecycle* lifecycle = nullptr;

  std::unique_ptr<docker::DockerSetup> setup;  // made by prepareDocker
};

// Creates the Docker set-up and returns the hook that adds "/wdl/docker/control" to the local
// interface; before the local interface starts. `docker` stays where it is from then on.
std::function<void(localapi::Router&)> prepareDocker(DockerWiring& docker);

// Brings tracking in line with the stored settings (`setupDockerd`). Thread-safe.
void setupDockerd(DockerWiring& docker);

}  // namespace wdl::core
