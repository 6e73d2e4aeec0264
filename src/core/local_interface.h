// The local HTTP interface at start-up: the listener and proxy with the local API behind it, and
// the secret file through which local tools learn its port and secret.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "core/state.h"
#include "localapi/agent_settings.h"
#include "localapi/router.h"
#include "localapi/wdl_handler.h"
#include "os/os.h"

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

// The address and port the listen option asks for, over the saved ones: "ip:port" replaces the
// address, and the port when it reads as a non-zero number. Fails with the option's fatal text
// unless the value splits into exactly two parts at ':'.
struct ListenAddress {
  std::string address;
  int port = 0;
};
Result<ListenAddress> listenAddress(const std::string& listenOption, ListenAddress saved);

// The secret file's text: "PX_WDL_PORT=<port>\nPX_WDL_SECRET=<secret>\n".
std::string proxySecretText(int port, const std::string& secret);

// Creates `dir` (0755, with parents) and writes the secret file in it atomically, readable by
// the owner alone. Logs every outcome; the secret itself only by its first five characters.
void writeProxySecret(os::Os& os, const std::string& dir, const std::string& path, int port,
                      const std::string& secret);

}  // namespace wdl::core
