#include "monitoring/control.h"

#include <filesystem>
#include <system_error>

#include "base/json.h"
#include "base/log.h"
#include "base/printf_format.h"
#include "monitoring/levels.h"
#include "monitoring/system_collectors.h"
#include "re2/re2.h"

namespace wdl::monitoring {

namespace {

const std::vector<std::string> kMonitoringTags = {"px_monitoring:state=auth",
                                                  "px_monitoring:util=v2"};
constexpr const char* kNotInitialized = "monitoring not initialized";
constexpr const char* kHostnameDeprecated =
    "Deprecation warning: the Metrova hostname API resource is no longer needed";

Reply text(int status, std::string body) { return Reply{status, std::move(body)}; }

OrderedJson pluginJson(const MetrovaPlugin& p) {
  OrderedJson j = OrderedJson::object();
  j["executable"] = p.Executable;
  if (!p.Arguments.empty()) j["arguments"] = p.Arguments;
  return j;
}

// Go's os.Stat failure text: "stat <path>: <reason>".
Error statPath(const std::string& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);  // the outcome is in ec
  if (!ec && std::filesystem::exists(path, ec)) return Error();
  if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  return Error::New("stat " + path + ": " + errnoText(ec.value()));
}

}  // namespace

// deps_ is declared before uploader_, so it is already filled when the uploader's arguments read
// it. The host callback takes the store's lock, so no upload may be made from inside read or
// update.
MetrovaControl::MetrovaControl(MetrovaControlDeps deps)
    : deps_(std::move(deps)),
      uploader_(
          deps_.client,
          [store = deps_.store] {
            std::string host;
            store->read([&](const MetrovaValues& v) { host = v.MetrovaHostname; });
            return host;
          },
          [store = deps_.store] { return store->debugEnabled(); }) {}

std::shared_ptr<Daemon> MetrovaControl::mon() const {
  MutexLock lock(monMu_);
  return mon_;
}

void MetrovaControl::Shutdown() {
  if (std::shared_ptr<Daemon> daemon = mon()) daemon->Shutdown();
}

void MetrovaControl::setTags(bool on) {
  if (!deps_.tags) return;
  std::shared_ptr<tag::Collection> self = deps_.tags->self();
  if (!self) return;
  // A failure is logged by the tag collection; monitoring goes on either way.
  if (on) {
    (void)self->Set(kMonitoringTags);  // logged by the tag collection
  } else {
    (void)self->Unset(kMonitoringTags);  // logged by the tag collection
  }
}

void MetrovaControl::setupMonitoring(const pxclient::Instance& self) {
  const std::string id = self.MonitoringID();
  const std::string host = self.MonitoringServer();
  std::string features;
  std::map<std::string, MetrovaPlugin> plugins;
  deps_.store->update([&](const MetrovaFields& f) {
    *f.MetrovaId = id;
    *f.MetrovaHostname = host;
    features = *f.MonFeatures;
    plugins = *f.MetrovaPlugins;
  });
  logf("Monitoring info from API1.5: server=%s id=%s", host, id);
  if (id.empty() || host.empty()) return;
  deps_.client->SetMetrovaHostname(host);
  Clock& clock = deps_.clock ? *deps_.clock : systemClock();
  std::shared_ptr<Daemon> daemon = Daemon::NewDaemon(
      std::chrono::seconds(20), deps_.account, id,
      [this](const std::string& uri, const std::string& type, const std::string& body) {
        return postMetrovaCollectd(uri, type, body);
      },
      deps_.baseEnv, clock, deps_.launcher);
  osSetupCollectors(*daemon, deps_.wmi ? *deps_.wmi : os::defaultWmi(), clock);
  {
    MutexLock lock(monMu_);
    mon_ = daemon;
  }
  const int level = featureLevel(features);
  daemon->SetFeatures(level);
  for (const auto& [name, plugin] : plugins) {
    daemon->AddPlugin(name, plugin.Executable, plugin.Arguments);
  }
  if (level == LevelOff) return;
  daemon->Start();
  setTags(true);
}

Reply MetrovaControl::getHostname() {
  logLine(kHostnameDeprecated);
  return text(200, deps_.client->MetrovaHostname());
}

Reply MetrovaControl::putHostname(const std::optional<std::string>& hostname) {
  logLine(kHostnameDeprecated);
  static const RE2 scheme("^.*://");
  static const RE2 valid("^[-A-Za-z0-9:.]+$");
  std::string host = hostname.value_or("");
  RE2::Replace(&host, scheme, "");
  if (!RE2::FullMatch(host, valid)) {
    return text(400, "hostname parameter missing or not a valid hostname format");
  }
  bool changed = false;
  deps_.store->update([&](const MetrovaFields& f) {
    std::string* stored = f.MetrovaHostname;
    if (*stored != host) {
      logf("Metrova hostname changed from %s to %s", *stored, host);
      *stored = host;
      changed = true;
    }
  });
  if (changed) deps_.store->save();
  // Outside the changed test, so the client receives the host even when the record already held
  // it.
  deps_.client->SetMetrovaHostname(host);
  return text(200, "");
}

Reply MetrovaControl::getControl() {
  std::string body;
  deps_.store->read([&](const MetrovaValues& v) {
    body = printf_format::sprintf("{\"enable_monitoring\":\"%s\", \"metrova_id\":\"%s\"}",
                                  v.MonFeatures, v.MetrovaId);
  });
  return text(200, std::move(body));
}

// Both parameters are checked before either is applied, so a malformed one changes nothing. The id
// is handled first and does not need a daemon; enable_monitoring does, and without one the answer
// is 400 although a valid id has been stored by then.
Reply MetrovaControl::putControl(const std::optional<std::string>& metrovaId,
                                 const std::optional<std::string>& enableMonitoring) {
  // Two characters, a dash, then 8 to 14 more, capitals and digits only: "AB-12345678" passes,
  // "ab-12345678" and "AB-1234567" do not.
  static const RE2 validId("^[A-Z0-9]{2}-[A-Z0-9]{8,14}$");
  if (metrovaId && !RE2::FullMatch(*metrovaId, validId)) {
    return text(400, "metrova_id parameter not a valid monitoring id format");
  }
  if (enableMonitoring && !isMonitoringFeatureName(*enableMonitoring)) {
    return text(400, "enable_monitoring parameter is not in " + monitoringFeatureNameList());
  }
  std::shared_ptr<Daemon> daemon = mon();
  if (metrovaId) {
    bool changed = false;
    deps_.store->update([&](const MetrovaFields& f) {
      std::string* stored = f.MetrovaId;
      if (*stored != *metrovaId) {
        logf("Metrova metrova_id changed from %s to %s", *stored, *metrovaId);
        logLine("Deprecation warning: changing the Metrova ID is deprecated, it is no longer needed");
        *stored = *metrovaId;
        changed = true;
      }
    });
    if (changed) deps_.store->save();
    // New PUTVAL lines carry the id from now on; a plugin process already running keeps the
    // COLLECTD_HOSTNAME it was started with.
    if (daemon) daemon->SetMetrovaId(*metrovaId);
  }
  if (!enableMonitoring) return text(200, "");
  if (!daemon) return text(400, kNotInitialized);
  // Stored in lower case so that "ALL" selects the level its name says, now and after a restart.
  const std::string name = canonicalFeatureName(*enableMonitoring);
  deps_.store->update([&](const MetrovaFields& f) { *f.MonFeatures = name; });
  deps_.store->save();
  const int level = featureLevel(name);
  // Set before Start, which refuses to run at LevelOff. If the loop is already running, Start
  // returns at once and the loop picks up the new level on its next pass, so going from "util" (1)
  // to "all" (3) needs no restart.
  daemon->SetFeatures(level);
  if (level > LevelOff) {
    daemon->Start();
    setTags(true);
  } else {
    // Only signals the loop, so the reply does not wait for the current cycle or for the plugins
    // to end.
    daemon->Stop();
    setTags(false);
  }
  logf("Metrova monitoring_enable set to '%s'", name);
  return text(200, "");
}

Reply MetrovaControl::postCollectd(const std::string& target, const std::string& contentType,
                                   const std::string& body) {
  if (deps_.client->MetrovaHostname().empty()) return text(400, "Metrova Hostname not set.");
  const char* kind = target.ends_with("collectdv4") ? "collectdv4" : "collectdv5";
  auto [status, answer] = postMetrovaCollectd(
      printf_format::sprintf("/push/acct/%s/%s", deps_.account, kind), contentType, body);
  return text(status, std::move(answer));
}

Reply MetrovaControl::getExec() {
  OrderedJson all = OrderedJson::object();
  deps_.store->read([&](const MetrovaValues& v) {
    for (const auto& [name, plugin] : v.MetrovaPlugins) all[name] = pluginJson(plugin);
  });
  return Reply{200, marshalJson(all)};
}

Reply MetrovaControl::getExecName(const std::string& name) {
  OrderedJson one = OrderedJson::object();
  bool found = false;
  deps_.store->read([&](const MetrovaValues& v) {
    auto it = v.MetrovaPlugins.find(name);
    if (it == v.MetrovaPlugins.end()) return;
    one[name] = pluginJson(it->second);
    found = true;
  });
  if (!found) return text(404, "Custom Monitoring Plugin not found: " + name);
  return Reply{200, marshalJson(one)};
}

Reply MetrovaControl::putExecName(const std::string& name,
                                  const std::optional<std::string>& executable,
                                  const std::vector<std::string>& arguments) {
  std::shared_ptr<Daemon> daemon = mon();
  if (!daemon) return text(400, kNotInitialized);
  if (!executable || executable->empty()) {
    return text(400, "Custom Monitoring Plugin parameter 'executable' not set.");
  }
  if (Error err = statPath(*executable)) {
    return text(400, printf_format::sprintf("Provided executable path is not valid: %s: %s",
                                            *executable, err));
  }
  const MetrovaPlugin wanted{*executable, arguments};
  bool unchanged = false;
  deps_.store->update([&](const MetrovaFields& f) {
    auto& plugins = *f.MetrovaPlugins;
    if (auto it = plugins.find(name); it != plugins.end() && it->second == wanted) {
      unchanged = true;
      return;
    }
    daemon->RemovePlugin(name);
    plugins[name] = wanted;
    daemon->AddPlugin(name, wanted.Executable, wanted.Arguments);
  });
  if (unchanged) return text(200, "");
  deps_.store->save();
  return text(204, "");
}

// The daemon is required even though the record could be edited without it. Nothing is saved when
// the name is unknown.
Reply MetrovaControl::deleteExecName(const std::string& name) {
  std::shared_ptr<Daemon> daemon = mon();
  if (!daemon) return text(400, kNotInitialized);
  bool found = false;
  deps_.store->update([&](const MetrovaFields& f) {
    auto it = f.MetrovaPlugins->find(name);
    if (it == f.MetrovaPlugins->end()) return;
    f.MetrovaPlugins->erase(it);
    daemon->RemovePlugin(name);
    found = true;
  });
  if (!found) return text(404, "Custom Monitoring Plugin not found.");
  deps_.store->save();
  return text(204, "");
}

}  // namespace wdl::monitoring
