#include "core/local_interface.h"

namespace wdl::core {

std::string StateSettings::shutdownKind() {
  return store_.read([](const AgentState& s) { return s.ShutdownKind; });
}

bool StateSettings::debugEnabled() { return store_.debugEnabled(); }

void StateSettings::setLogLevel(int level) {
  store_.setLogLevel(level);
  store_.saveState(stateFile_);
}

std::string StateSettings::enableLogin() {
  return store_.read([](const AgentState& s) { return s.EnableLogin; });
}

void StateSettings::setEnableLogin(const std::string& value) {
  store_.update([&](AgentState& s) { s.EnableLogin = value; });
  store_.saveState(stateFile_);  // takes the lock itself
}

localapi::EnvMap StateSettings::scriptExtraEnv() {
  return store_.read([](const AgentState& s) { return s.ScriptExtraEnv; });
}

void StateSettings::changeScriptExtraEnv(const std::function<void(localapi::EnvMap&)>& change) {
  store_.update([&](AgentState& s) { change(s.ScriptExtraEnv); });
  store_.saveState(stateFile_);  // takes the lock itself
}

}  // namespace wdl::core
