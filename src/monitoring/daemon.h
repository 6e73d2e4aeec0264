// The monitoring daemon: every `interval` (20 s) it asks each collector for its measurements, turns
// them into PUTVAL lines, appends the lines the custom plugins printed since the last cycle and
// hands the text to the upload function. It also owns the plugins: starts them with the loop,
// restarts them when they exit, stops them when the loop ends.
//
// Thread-safety: every public operation may be called from any thread while the loop runs (the
// control endpoints change the level and the id, add plugins and collectors). Lock order: the
// agent's state lock, then the daemon's own, as their declarations say.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "monitoring/measurement.h"
#include "monitoring/plugin.h"

namespace wdl::monitoring {

// The upload: (uri, content type, body) -> (status code, response body). It logs its own
// failures; the daemon ignores the result.
using UploadFunc =
    std::function<std::pair<int, std::string>(const std::string& uri,
                                              const std::string& contentType,
                                              const std::string& body)>;

class Daemon {
 public:
  // Level 0, not enabled, no collectors, no plugins. `clock` paces the loop and stamps nothing
  // else; `launcher` starts the plugins' processes.
  static std::shared_ptr<Daemon> NewDaemon(std::chrono::seconds interval, std::string pxAccount,
                                           std::string metrovaId, UploadFunc postMetrovaCollectd,
                                           std::map<std::string, std::string> baseEnv,
                                           Clock& clock = systemClock(),
                                           PluginLauncher launcher = {});
  ~Daemon();  // stops the loop and joins it; plugin processes are stopped as by Stop()
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The monitoring level (0 off, 1 util, 2 extra, 3 all), read by the loop at every pass.
  int Features() const { return features_.load(); }
  void SetFeatures(int level) { features_.store(level); }
  // The host part of every PUTVAL identifier and COLLECTD_HOSTNAME of plugins started later.
  std::string MetrovaId() const EXCLUDES(idMu_);
  void SetMetrovaId(const std::string& id) EXCLUDES(idMu_);

  // Appends a collector; safe while the loop runs (a cycle never sees a half-changed list).
  void AddCollector(std::shared_ptr<Collector> collector) EXCLUDES(collectorsMu_);

  bool Enabled() const { return enabled_.load() == 1; }
  // Starts the loop unless it runs already or the level is 0. A loop told to stop that has not
  // yet ended is waited for, so there is never more than one.
  void Start() EXCLUDES(startMu_, pluginsMutex_);
  // Makes the loop leave at once (it is woken); the plugins are stopped as it ends.
  void Stop() EXCLUDES(startMu_);
  // Agent shutdown: stops the loop, terminates every started plugin process at once and empties
  // the plugin map.
  void Shutdown() EXCLUDES(startMu_, pluginsMutex_);

  // Stores a new plugin record under `name` (replacing one there) and starts it if the loop runs.
  void AddPlugin(const std::string& name, const std::string& executable,
                 const std::vector<std::string>& arguments) EXCLUDES(pluginsMutex_);
  // Stops and deletes the plugin, if there is one.
  void RemovePlugin(const std::string& name) EXCLUDES(pluginsMutex_);

  // The PUTVAL lines of all collectors at `level`, in registration order.
  std::string CollectData(int level) EXCLUDES(collectorsMu_, idMu_);
  // The PUTVAL lines the plugins have queued, taken without waiting.
  std::string CollectPluginsData() EXCLUDES(pluginsMutex_);
  // One PUTVAL line of a measurement with the current id.
  std::string makePutval(const Measurement& m) const EXCLUDES(idMu_);
  // A plugin's whole environment: the base entries, then COLLECTD_HOSTNAME and COLLECTD_INTERVAL.
  std::vector<std::string> getPluginEnv() const EXCLUDES(idMu_);

 private:
  Daemon(std::chrono::seconds interval, std::string pxAccount, std::string metrovaId,
         UploadFunc postMetrovaCollectd, std::map<std::string, std::string> baseEnv, Clock& clock,
         PluginLauncher launcher);

  // The collection loop, started at `level`.
  void run(std::shared_ptr<Channel<bool>> wake, int level) EXCLUDES(pluginsMutex_, collectorsMu_);
  // Enables the daemon and starts every plugin record.
  void startPlugins() EXCLUDES(pluginsMutex_);
  void checkForTerminatedPlugins() EXCLUDES(pluginsMutex_);
  std::shared_ptr<Plugin> newPlugin(const std::string& name, const std::string& path,
                                    const std::vector<std::string>& args, bool debug) const;
  // Joins a loop that has been told to stop.
  void joinLoop() REQUIRES(startMu_);

  // Constant after construction.
  const std::chrono::seconds interval_;
  const std::string pxAccount_;
  const UploadFunc postMetrovaCollectd_;
  const std::map<std::string, std::string> baseEnv_;
  Clock& clock_;
  const PluginLauncher launcher_;

  std::atomic<int> features_{LevelOff};
  std::atomic<int32_t> enabled_{0};

  mutable Mutex idMu_;
  std::string metrovaId_ GUARDED_BY(idMu_);

  Mutex collectorsMu_ ACQUIRED_BEFORE(idMu_);  // held while a cycle walks the list
  std::vector<std::shared_ptr<Collector>> collectors_ GUARDED_BY(collectorsMu_);

  Mutex pluginsMutex_ ACQUIRED_BEFORE(idMu_);
  std::map<std::string, std::shared_ptr<Plugin>> plugins_ GUARDED_BY(pluginsMutex_);

  Mutex startMu_ ACQUIRED_BEFORE(pluginsMutex_);  // serialises Start, Stop and Shutdown
  std::thread loop_ GUARDED_BY(startMu_);
  // Closed to wake the loop when it must stop.
  std::shared_ptr<Channel<bool>> wake_ GUARDED_BY(startMu_);
};

}  // namespace wdl::monitoring
