// The Docker tracker: describes the engine, its running containers and its tagged images to the
// platform as "px_docker" instance tags, rebuilt from the engine's lists when tracking starts and
// kept current from the engine's event stream.
//
// Threads: the control loop ("wdl-docker") watches the level once a second; the event reader
// ("wdl-docker-evts") applies each event and resubscribes, with back-off and a resync, when the
// stream breaks (an engine restart). The lock serialises Start, resync and react, so the tag set
// is never rebuilt while an event is being applied; the tag collection's requests run under it.
// Every public operation is thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/printf_format.h"
#include "docker/container_stats.h"
#include "docker/disk_names.h"
#include "docker/engine_client.h"
#include "docker/levels.h"
#include "monitoring/measurement.h"
#include "tag/collection.h"

namespace wdl::docker {

using EngineFactory = std::function<Result<std::shared_ptr<EngineClient>>(const std::string&)>;

class Daemon : public monitoring::Collector {
 public:
  // Connects to the engine at `endpoint` and asks for its information; logs why and returns null
  // when either fails. The tracker starts at level 0, not enabled.
  static std::shared_ptr<Daemon> NewDaemon(const std::string& endpoint,
                                           std::shared_ptr<tag::Collection> tags,
                                           Clock& clock = systemClock(),
                                           const EngineFactory& factory = newEngineClient);
  ~Daemon() override;  // Stop()
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  friend class DockerSetup;  // orders its lock before the tracker's

  // Subscribes to the events and starts the control loop, once; later calls do nothing.
  void Start() EXCLUDES(mu_);
  // Ends tracking: the loop removes the namespace and logs that it stopped, the reader ends; both
  // are joined. The agent itself never stops a tracker; tests and shutdown do.
  void Stop() EXCLUDES(mu_);

  int Features() const { return features_.load(); }
  // Takes effect within the loop's second (at once: the loop is woken).
  void SetFeatures(int level);

  bool Enabled() const { return enabled_.load() == 1; }
  bool Running() const { return running_.load() == 1; }
  const std::string& Host() const { return host_; }
  EngineClient& engine() const { return *engine_; }

  void SetDebug(bool on) { debug_.store(on); }
  bool Debug() const { return debug_.load(); }
  // Prefix of the host files the container metrics read ("" for the agent's own root).
  void SetRootDir(const std::string& dir) EXCLUDES(rootMu_);
  std::string RootDir() const EXCLUDES(rootMu_);

  // Container metrics, for the monitoring loop: one statistics snapshot of each running
  // container as measurements, while the tracker runs at level 2 (the monitoring level is not
  // consulted). Only the monitoring loop calls it; it takes no lock.
  std::vector<monitoring::Measurement> Collect(int level) override;

  // One rebuild of the whole namespace, and one event; public for the tests.
  void resync() EXCLUDES(mu_);
  void react(const Event& event) EXCLUDES(mu_);

  // A line "docker: " + the formatted text.
  template <class... Args>
  void logf(printf_format::FormatString<std::type_identity_t<Args>...> format,
            const Args&... args) const {
    logLine("docker: " + printf_format::sprintf(format, args...));
  }
  // The same, only when Debug is on.
  template <class... Args>
  void debug(printf_format::FormatString<std::type_identity_t<Args>...> format,
             const Args&... args) const {
    if (Debug()) logf(format, args...);
  }

 private:
  Daemon(std::string host, std::shared_ptr<EngineClient> engine,
         std::shared_ptr<tag::Collection> tags, Clock& clock);

  void run() EXCLUDES(mu_);
  void readEvents() EXCLUDES(mu_);
  // Waits d, or less when something arrives on `wake`; false once the tracker is stopping.
  bool pause(Clock::Duration d, Channel<bool>& wake);
  void resyncLocked() REQUIRES(mu_);
  void reactLocked(const Event& event) REQUIRES(mu_);
  void reactToImage(const Event& event, const std::string& reason) REQUIRES(mu_);
  // One snapshot: nullopt (logged) when the engine answers other than 200.
  Result<std::optional<ContainerStats>> getContainerStats(const std::string& id);
  // The tag changes, each one request of the tag collection, made under mu_.
  void tagSet(const std::string& tag, const std::string& reason) REQUIRES(mu_);
  void tagUnset(const std::string& prefix, const std::string& reason) REQUIRES(mu_);
  void tagReplace(const std::string& prefix, const std::vector<std::string>& tags,
                  const std::string& reason) REQUIRES(mu_);

  // Constant after construction.
  const std::string host_;
  const std::shared_ptr<EngineClient> engine_;
  const std::shared_ptr<tag::Collection> tags_;
  Clock& clock_;

  std::atomic<int> features_{LevelNone};
  std::atomic<int> enabled_{0};
  std::atomic<int> running_{0};
  std::atomic<bool> debug_{false};

  mutable Mutex rootMu_;
  std::string rootDir_ GUARDED_BY(rootMu_);

  DiskNames disks_;  // used by Collect only, on the monitoring loop

  // Serialises Start, resync and react; the tag collection's requests and log lines run under it.
  Mutex mu_ ACQUIRED_BEFORE(tag::Tagger::mu_, Logger::mu_);
  std::thread loop_ GUARDED_BY(mu_);
  std::thread events_ GUARDED_BY(mu_);
  Channel<bool> wake_{1};  // a level change wakes the loop; closed by Stop
  Channel<bool> stop_{0};  // closed by Stop, ends the reader's back-off
  std::atomic<bool> stopped_{false};
};

}  // namespace wdl::docker
