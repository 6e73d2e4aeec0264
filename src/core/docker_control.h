// Docker tracking in the agent: the control endpoint's hook and the set-up from the stored level
// and endpoint, at start-up and from the endpoint.
#pragma once

namespace wdl::core {

struct Agent;

// Creates the Docker set-up and sets the "/wdl/docker/control" hook; before the local interface
// starts.
void prepareDocker(Agent& agent);

// Brings tracking in line with the stored settings (`setupDockerd`). Thread-safe.
void setupDockerd(Agent& agent);

}  // namespace wdl::core
