// The local API's view of the agent's state.
#pragma once

#include <memory>
#include <string>

#include "core/state.h"
#include "localapi/agent_settings.h"

namespace wdl::core {

// The local API's view of the state store; saves go to `stateFile` (empty: none).
class StateSettings : public localapi::AgentSettings {
 public:
  StateSettings(StateStore& store, std::string stateFile)
      : store_(store), stateFile_(std::move(stateFile)) {}
  std::string shutdownKind() override;
  bool debugEnabled() override;
  void setLogLevel(int level) override;
  std::string enableLogin() override;
  void setEnableLogin(const std::string& value) override;
  localapi::EnvMap scriptExtraEnv() override;
  void changeScriptExtraEnv(const std::function<void(localapi::EnvMap&)>& change) override;

 private:
  StateStore& store_;
  const std::string stateFile_;
};

}  // namespace wdl::core
