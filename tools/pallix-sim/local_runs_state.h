// What the simulator keeps for local runs (the scheduler's bundle requests) and for the keep-alive
// service of Halvorn instances. Part of State, under the simulator's one mutex.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace wdl::sim {

// The bundles answered to "bundle_recipe" and "bundle_scrivlet" requests, each bound to the
// request's audit_id; a kind without one is answered 404.
struct LocalBundles {
  std::optional<Json> recipe, scrivlet;
};

// One call of the keep-alive service: "alive" or "dead", for the instance id in the path.
struct KeepAliveCall {
  std::chrono::system_clock::time_point time;
  std::string kind;
  std::string id;
};

struct KeepAliveService {
  std::vector<KeepAliveCall> calls;
  int resurrectedAnswers = 0;  // the next N keep-alive answers report the instance resurrected
};

}  // namespace wdl::sim
