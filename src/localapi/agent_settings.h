// The persisted settings the local API reads and changes. The state store lives with start-up,
// above this folder, so start-up hands the local API this view of it.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace wdl::localapi {

using EnvMap = std::map<std::string, std::string>;

// Thread-safe: each call takes the state lock itself. REQUIRES: the caller does not hold it.
class AgentSettings {
 public:
  virtual ~AgentSettings() = default;
  virtual std::string shutdownKind() = 0;
  virtual bool debugEnabled() = 0;
  // Sets the log level (0 info, 1 debug) and saves the state.
  virtual void setLogLevel(int level) = 0;
  // The operator's extra variables of every script, as one snapshot.
  virtual EnvMap scriptExtraEnv() = 0;
  // The managed-login choice: "on", "off" or "compat".
  virtual std::string enableLogin() = 0;
  // Stores it under the state lock, then saves the state once the lock is released.
  virtual void setEnableLogin(const std::string& value) = 0;
  // Changes the extra variables under the state lock (held for writing), then saves the state
  // once the lock is released.
  virtual void changeScriptExtraEnv(const std::function<void(EnvMap&)>& change) = 0;
};

}  // namespace wdl::localapi
