/*
 * Rewinds the records to the loaded scenario, with the mutex held by the caller; the id counters
 * run on, so later entries never reuse a number from before the reset.
 */
#include "state.h"

namespace wdl::sim {

void State::reset() {
  instance = scenario.instance;
  bootBundle = scenario.bootBundle;
  decommissionBundle = scenario.decommissionBundle;
  bootUnreadyFetches = 0;
  metadata = scenario.metadata;
  tags = scenario.tags;
  oauth = OauthSettings{};
  // The fresh defaults above leave the lifetime at 0.
  oauth.tokenLifetime = scenario.tokenLifetime;
  requests.clear();
  droppedRequestRecords = 0;
  faults.clear();
  audit.clear();
  states.clear();
  calls.clear();
  routerFrames.clear();
  metrova.clear();
  metrovaRejected.clear();
  localBundles = {};
  keepAlive = {};
  // Open connections keep their entries, as their events still arrive by id; erase already yields
  // the next iterator.
  for (auto it = routerConns.begin(); it != routerConns.end();) {
    it = it->second.closedAt ? routerConns.erase(it) : std::next(it);
  }
  answerPings = true;
  fleet = {};
  routerRefusedUntil.reset();
}

double unixSeconds(TimePoint t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace wdl::sim
