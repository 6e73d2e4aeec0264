// Monitoring joined to the rest of the agent: the start-up step that creates the daemon from the
// instance's monitoring id and Metrova host, and what the "/wdl/metrova/" endpoints do. The
// settings live in the agent's state record, reached through a MetrovaStore; every change is
// saved at once.
//
// Lock order: the store's lock, then the daemon's plugin lock. Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "monitoring/daemon.h"
#include "monitoring/plugin_config.h"
#include "monitoring/upload.h"
#include "os/wmi.h"
#include "pxclient/client.h"
#include "pxclient/instance.h"
#include "tag/self_collection.h"

namespace wdl::monitoring {

// The monitoring fields of the agent's state record, to change them.
struct MetrovaFields {
  std::string* MetrovaHostname;
  std::string* MetrovaId;
  std::string* MonFeatures;
  std::map<std::string, MetrovaPlugin>* MetrovaPlugins;
};

// The same fields, to read them.
struct MetrovaValues {
  const std::string& MetrovaHostname;
  const std::string& MetrovaId;
  const std::string& MonFeatures;
  const std::map<std::string, MetrovaPlugin>& MetrovaPlugins;
};

class MetrovaStore {
 public:
  virtual ~MetrovaStore() = default;
  // Calls f with the fields under the state's lock, shared for read and exclusive for update. f
  // must not call back into the store nor keep the pointers.
  virtual void read(const std::function<void(const MetrovaValues&)>& f) = 0;
  virtual void update(const std::function<void(const MetrovaFields&)>& f) = 0;
  // Writes the state file. Not from inside read or update.
  virtual void save() = 0;
  virtual bool debugEnabled() = 0;
};

// An endpoint's answer: the status and the body (plain text, or JSON for the plugin list).
struct Reply {
  int status = 200;
  std::string body;
};

struct MetrovaControlDeps {
  MetrovaStore* store = nullptr;
  std::shared_ptr<pxclient::Client> client;
  tag::SelfCollection* tags = nullptr;  // the instance's tags; null: none set
  std::string account;                  // the account option, in the upload paths
  std::map<std::string, std::string> baseEnv;  // the plugins' base environment
  Clock* clock = nullptr;                       // null: the system clock
  os::Wmi* wmi = nullptr;                       // null: this machine's
  PluginLauncher launcher;                      // empty: this machine's
};

class MetrovaControl {
 public:
  explicit MetrovaControl(MetrovaControlDeps deps);

  // Start-up: takes the id and host from the instance resource; with both, creates the daemon
  // with its collectors and plugins and starts it if the stored level asks for it.
  void setupMonitoring(const pxclient::Instance& self) EXCLUDES(monMu_);
  // Null when monitoring was not set up.
  std::shared_ptr<Daemon> mon() const EXCLUDES(monMu_);
  // Agent shutdown (the termination handler): the daemon's Shutdown, which ends every plugin
  // process at once; nothing when monitoring was not set up.
  void Shutdown();

  std::pair<int, std::string> postMetrovaCollectd(const std::string& uri,
                                                  const std::string& contentType,
                                                  const std::string& body) {
    return uploader_.postMetrovaCollectd(uri, contentType, body);
  }

  // The endpoints. A parameter that was not given is nullopt.
  Reply getHostname();
  Reply putHostname(const std::optional<std::string>& hostname);
  Reply getControl();
  Reply putControl(const std::optional<std::string>& metrovaId,
                   const std::optional<std::string>& enableMonitoring);
  // `target` is the request's path and query as received.
  Reply postCollectd(const std::string& target, const std::string& contentType,
                     const std::string& body);
  Reply getExec();
  Reply getExecName(const std::string& name);
  Reply putExecName(const std::string& name, const std::optional<std::string>& executable,
                    const std::vector<std::string>& arguments);
  Reply deleteExecName(const std::string& name);

 private:
  void setTags(bool on);

  MetrovaControlDeps deps_;
  MetrovaUploader uploader_;
  mutable Mutex monMu_;
  std::shared_ptr<Daemon> mon_ GUARDED_BY(monMu_);
};

}  // namespace wdl::monitoring
