// Turning Docker tracking on (or its level up or down) from the stored settings: at start-up and
// each time the control endpoint changes the level. There is at most one tracker per process,
// and it is registered as a monitoring collector at most once, however many set-ups run at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/mutex.h"
#include "docker/daemon.h"
#include "tag/collection.h"

namespace wdl::docker {

// The stored settings a set-up works from.
struct DockerSettings {
  int level = LevelNone;  // the stored Docker level
  std::string host;       // the stored endpoint
  std::string rootDir;    // the agent's root-filesystem option
  bool debug = false;     // the agent's debug setting
};

class DockerSetup {
 public:
  // Hands the tracker to the monitoring daemon; false when there is none to register with.
  using AddCollector = std::function<bool(const std::shared_ptr<Daemon>&)>;

  DockerSetup(std::function<std::shared_ptr<tag::Collection>()> tags, AddCollector addCollector,
              Clock& clock = systemClock(), EngineFactory factory = newEngineClient);

  // Below level 1 a running tracker is lowered to 0 (its loop then removes the "px_docker" tags)
  // and nothing else happens. Otherwise creates the tracker if there is none yet (a failure is
  // logged by NewDaemon and retried at the next set-up), passes on the root and the debug
  // setting, registers it as a collector at level 2, sets its level and starts it.
  void setupDockerd(const DockerSettings& settings) EXCLUDES(mu_);

  // The tracker, null until a set-up created one.
  std::shared_ptr<Daemon> tracker() const EXCLUDES(mu_);

 private:
  const std::function<std::shared_ptr<tag::Collection>()> tags_;
  const AddCollector addCollector_;
  Clock& clock_;
  const EngineFactory factory_;

  // Held across creation and registration, so concurrent set-ups create one tracker and register
  // it once; the tracker's locks are taken under it.
  mutable Mutex mu_ ACQUIRED_BEFORE(Daemon::mu_, Daemon::rootMu_, Logger::mu_);
  std::shared_ptr<Daemon> dock_ GUARDED_BY(mu_);
  bool registered_ GUARDED_BY(mu_) = false;
};

}  // namespace wdl::docker
