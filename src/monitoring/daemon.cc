#include "monitoring/daemon.h"

#include "base/log.h"
#include "base/printf_format.h"
#include "base/thread_name.h"
#include "monitoring/putval.h"

namespace wdl::monitoring {

std::shared_ptr<Daemon> Daemon::NewDaemon(std::chrono::seconds interval, std::string pxAccount,
                                          std::string metrovaId, UploadFunc postMetrovaCollectd,
                                          std::map<std::string, std::string> baseEnv,
                                          Clock& clock, PluginLauncher launcher) {
  // The constructor is private, which std::make_shared could not call.
  return std::shared_ptr<Daemon>(new Daemon(interval, std::move(pxAccount), std::move(metrovaId),
                                            std::move(postMetrovaCollectd), std::move(baseEnv),
                                            clock, std::move(launcher)));
}

Daemon::Daemon(std::chrono::seconds interval, std::string pxAccount, std::string metrovaId,
               UploadFunc postMetrovaCollectd, std::map<std::string, std::string> baseEnv,
               Clock& clock, PluginLauncher launcher)
    : interval_(interval),
      pxAccount_(std::move(pxAccount)),
      postMetrovaCollectd_(std::move(postMetrovaCollectd)),
      baseEnv_(std::move(baseEnv)),
      clock_(clock),
      launcher_(launcher ? std::move(launcher) : defaultPluginLauncher()),
      metrovaId_(std::move(metrovaId)) {}

Daemon::~Daemon() {
  MutexLock lock(startMu_);
  enabled_.store(0);
  if (wake_) wake_->close();
  joinLoop();
}

std::string Daemon::MetrovaId() const {
  MutexLock lock(idMu_);
  return metrovaId_;
}

void Daemon::SetMetrovaId(const std::string& id) {
  MutexLock lock(idMu_);
  metrovaId_ = id;
}

void Daemon::AddCollector(std::shared_ptr<Collector> collector) {
  MutexLock lock(collectorsMu_);
  collectors_.push_back(std::move(collector));
}

void Daemon::joinLoop() {
  if (loop_.joinable()) loop_.join();
}

void Daemon::Start() {
  MutexLock lock(startMu_);
  if (enabled_.load() == 1 || features_.load() == LevelOff) return;
  // A loop told to stop may still be finishing its cycle: let it end first.
  joinLoop();
  startPlugins();
  wake_ = std::make_shared<Channel<bool>>(0);
  loop_ = std::thread([this, wake = wake_, level = features_.load()] {
    setThreadName("wdl-monitoring");
    run(wake, level);
  });
}

void Daemon::Stop() {
  MutexLock lock(startMu_);
  enabled_.store(0);
  if (wake_) wake_->close();
}

// The loop is told to stop only under the plugin lock, with the plugins ended before the lock is
// released: a loop that ended first would only ask them to stop, with a grace period the exiting
// agent does not wait out, and replace their records, so a plugin that ignores the request would
// outlive the agent.
void Daemon::Shutdown() {
  {
    MutexLock lock(pluginsMutex_);
    enabled_.store(0);
    for (auto& [name, plugin] : plugins_) {
      if (Error err = plugin->terminateNow()) logf("Error killing plugin %s: %s", name, err);
    }
    plugins_.clear();
  }
  Stop();
}

std::shared_ptr<Plugin> Daemon::newPlugin(const std::string& name, const std::string& path,
                                          const std::vector<std::string>& args,
                                          bool debug) const {
  return Plugin::NewPlugin(name, path, args, interval_, debug, launcher_, clock_);
}

void Daemon::AddPlugin(const std::string& name, const std::string& executable,
                       const std::vector<std::string>& arguments) {
  MutexLock lock(pluginsMutex_);
  std::shared_ptr<Plugin> plugin = newPlugin(name, executable, arguments, false);
  plugins_[name] = plugin;
  if (Enabled()) plugin->start(getPluginEnv());
  logf("New plugin has been added: %s", name);
}

void Daemon::RemovePlugin(const std::string& name) {
  MutexLock lock(pluginsMutex_);
  if (auto it = plugins_.find(name); it != plugins_.end()) {
    it->second->stop();
    plugins_.erase(it);
  }
  logf("Plugin has been removed: %s", name);
}

std::string Daemon::makePutval(const Measurement& m) const {
  return monitoring::makePutval(MetrovaId(), m, interval_);
}

std::string Daemon::CollectData(int level) {
  std::string text;
  const std::string host = MetrovaId();
  MutexLock lock(collectorsMu_);
  for (const std::shared_ptr<Collector>& collector : collectors_) {
    for (const Measurement& m : collector->Collect(level)) {
      text += monitoring::makePutval(host, m, interval_);
    }
  }
  return text;
}

std::string Daemon::CollectPluginsData() {
  std::string text;
  MutexLock lock(pluginsMutex_);
  for (auto& [name, plugin] : plugins_) plugin->drainTo(text);
  return text;
}

std::vector<std::string> Daemon::getPluginEnv() const {
  std::vector<std::string> env;
  env.reserve(baseEnv_.size() + 2);
  for (const auto& [name, value] : baseEnv_) env.push_back(name + "=" + value);
  env.push_back(printf_format::sprintf("COLLECTD_HOSTNAME=%s", MetrovaId()));
  env.push_back(
      printf_format::sprintf("COLLECTD_INTERVAL=%d", static_cast<int64_t>(interval_.count())));
  return env;
}

void Daemon::checkForTerminatedPlugins() {
  MutexLock lock(pluginsMutex_);
  for (auto& [name, plugin] : plugins_) {
    if (!plugin->takeExited()) continue;
    if (Error err = plugin->err()) {
      logf("Plugin %s has unexpectedly exited: %s, re-running", name, err);
      plugin->clearErr();
    } else {
      logf("Plugin %s has unexpectedly exited, re-running", name);
    }
    plugin->start(getPluginEnv());
  }
}

// Before the loop runs. Enabled under the same lock as AddPlugin reads it, so that a plugin added
// during a Start is started once, either here or there.
void Daemon::startPlugins() {
  MutexLock lock(pluginsMutex_);
  enabled_.store(1);
  std::string names;
  for (auto& [name, plugin] : plugins_) {
    if (!names.empty()) names += ", ";
    names += name;
    plugin->start(getPluginEnv());
  }
  logf("Monitoring loop starting: features=%d; plugins=%s", features_.load(), names);
}

void Daemon::run(std::shared_ptr<Channel<bool>> wake, int level) {
  const Clock::TimePoint t0 = clock_.now();
  const std::string uri = printf_format::sprintf("/push/acct/%s/collectdv5", pxAccount_);
  for (;;) {
    const int now = features_.load();
    if (now != level) {
      logf("Monitoring loop features change: %d", now);
      level = now;
    }
    if (enabled_.load() == 0 || level == LevelOff) break;
    std::string text = CollectData(level);
    text += CollectPluginsData();
    if (!text.empty()) (void)postMetrovaCollectd_(uri, "text/plain", text);  // logs its failures
    checkForTerminatedPlugins();
    // Cycles fall on whole intervals after t0; an overrun drops the missed slot. A clock set
    // back restarts the count from a full interval.
    const Clock::Duration elapsed = clock_.now() - t0;
    const Clock::Duration pause =
        elapsed < Clock::Duration::zero() ? Clock::Duration(interval_)
                                          : interval_ - elapsed % interval_;
    (void)wake->receiveFor(clock_, pause);  // closed by Stop: returns at once
  }
  logLine("Monitoring loop stopping");
  enabled_.store(0);
  MutexLock lock(pluginsMutex_);
  for (auto& [name, plugin] : plugins_) {
    plugin->stop();
    plugin = newPlugin(plugin->name(), plugin->path(), plugin->args(), plugin->debug());
  }
}

}  // namespace wdl::monitoring
