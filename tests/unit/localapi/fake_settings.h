// Agent settings in memory, counting the saves.
#pragma once

#include <mutex>

#include "localapi/agent_settings.h"

namespace wdl::testing {

// The lock is there because handlers may start tasks that run beside the test.
class FakeSettings : public localapi::AgentSettings {
 public:
  std::string shutdownKind() override {
    std::lock_guard lock(mu);
    return kind;
  }
  bool debugEnabled() override {
    std::lock_guard lock(mu);
    return level > 0;
  }
  // Counts a save even if the level is unchanged, so a caller that skips needless saves can be
  // told from one that doesn't.
  void setLogLevel(int l) override {
    std::lock_guard lock(mu);
    level = l;
    saves++;
  }
  std::string enableLogin() override {
    std::lock_guard lock(mu);
    return login;
  }
  void setEnableLogin(const std::string& value) override {
    std::lock_guard lock(mu);
    login = value;
    saves++;
  }
  localapi::EnvMap scriptExtraEnv() override {
    std::lock_guard lock(mu);
    return env;
  }
  // The callback runs with mu held. It must not call back into this object, since std::mutex can't
  // be locked twice by one thread.
  void changeScriptExtraEnv(const std::function<void(localapi::EnvMap&)>& change) override {
    std::lock_guard lock(mu);
    change(env);
    saves++;
  }

  std::mutex mu;  // guards the members below
  std::string kind;
  std::string login = "off";
  int level = 0;
  localapi::EnvMap env;
  int saves = 0;
};

}  // namespace wdl::testing
