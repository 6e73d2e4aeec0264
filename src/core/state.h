// The agent's persisted state: one record in memory, guarded by a reader/writer lock, and its JSON
// file, so that a restart within one machine boot does not rerun the boot runlist and settings
// made over the local interface survive restarts.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "core/version.h"
#include "monitoring/plugin_config.h"
#include "os/os.h"

namespace wdl::core {

// Lifecycle states. Only the boot runlist moves 0 to 1 or 2; only the final-state check moves 2
// to 1.
inline constexpr int StateBooting = 0;
inline constexpr int StateOperational = 1;
inline constexpr int StateStranded = 2;

// A configured custom monitoring plugin: "executable", and "arguments" left out when empty.
using MetrovaPlugin = monitoring::MetrovaPlugin;

// Fields in file order, each with its JSON key.
struct AgentState {
  std::string ClientId;                                 // "client_id": incarnation that wrote it
  int State = StateBooting;                             // "state"
  std::string ShutdownKind;                             // "shutdown_kind"
  std::map<std::string, std::string> ScriptExtraEnv;    // "script_extra_env"
  std::string MetrovaHostname;                          // "metrova_hostname"
  std::string MetrovaId;                                // "metrova_id"
  std::map<std::string, MetrovaPlugin> MetrovaPlugins;  // "metrova_plugins"
  int Port = 0;                                         // "port": 0 = choose one
  std::string IpAddr;                                   // "ip_addr"
  std::string MonFeatures;                              // "mon_features"
  int DockerFeatures = 0;                               // "docker_features": 0 none, 1 tags, 2 all
  std::string DockerHost;                               // "docker_host"
  std::string EnableLogin;                              // "enable_login": "off" disables
  int LogLevel = 0;                                     // "log_level": above 0 = debug

  bool operator==(const AgentState&) const = default;
};

// The record of a fresh start for the incarnation `clientId`.
AgentState freshState(const std::string& clientId);

// The file form: compact JSON with every key in field order, maps sorted, '<' '>' '&' escaped,
// then one line feed.
std::string encodeStateFile(const AgentState& state);

// A record as read from a file, before defaults: the maps remember whether the file had them.
struct DecodedState {
  AgentState record;
  bool hasScriptExtraEnv = false;
  bool hasMetrovaPlugins = false;
};

// Reads a state file's JSON. Unknown keys are ignored, missing keys and nulls leave zero values;
// a value of the wrong type is an error.
Result<DecodedState> decodeState(std::string_view text);

// The decoded record as JSON without line feed, missing maps as null (for the load log line).
std::string encodeDecodedState(const DecodedState& decoded);

// The process's state record and its file. Loading and saving log every outcome and never fail
// the caller: a state that cannot be read is a fresh boot.
class StateStore {
 public:
  // `osTypeName` selects the fresh-boot rule (applied for "windows").
  explicit StateStore(os::Os& os, std::string_view osTypeName = osType);

  // Replaces State with the fresh defaults or the record in the file at `path` (empty: no file).
  // Called once, by start-up, before other threads use State.
  void loadState(const std::string& path, const std::string& clientId) EXCLUDES(StateLock);
  // Writes State to `path` (empty: nothing) through a temporary file renamed over the old one.
  void saveState(const std::string& path) EXCLUDES(StateLock);
  void setLogLevel(int level) EXCLUDES(StateLock);
  bool debugEnabled() EXCLUDES(StateLock);

  // Calls f with the record under the shared lock and returns what f returns. f must not call
  // back into the store (the lock is not re-entrant) nor keep a reference to the record.
  template <class F>
  auto read(F&& f) const EXCLUDES(StateLock) {
    ReaderMutexLock lock(StateLock);
    return std::forward<F>(f)(std::as_const(State));
  }
  // A copy of the record.
  AgentState snapshot() const {
    return read([](const AgentState& s) { return s; });
  }
  // Calls f with the record under the exclusive lock and returns what f returns; the change is
  // saved by the next saveState. The same rules as for read.
  template <class F>
  auto update(F&& f) EXCLUDES(StateLock) {
    WriterMutexLock lock(StateLock);
    return std::forward<F>(f)(State);
  }

 private:
  // Guards State. Taken before any other lock of the agent (the callers of read and update log
  // and reach the monitoring daemon's plugins under it); not re-entrant. Shared for reading a
  // field, exclusive for changing one.
  mutable SharedMutex StateLock ACQUIRED_BEFORE(Logger::mu_);
  AgentState State GUARDED_BY(StateLock);

  // True when the file at `path` was created before this boot; logs what it finds. Stamps such a
  // file's creation time with now so a restart within this boot will load it.
  bool predatesBoot(const std::string& path);

  os::Os& os_;
  const std::string osType_;
};

}  // namespace wdl::core
