/*
 * Serves the local API's settings calls from the shared StateStore, and prepares the listener's
 * address and the file that tells local tools its port and secret. Reads go straight to the store.
 * Each change is made in memory first and saved afterwards, so the saved text already holds it.
 * The free functions work on their arguments alone and keep no state.
 */
#include "core/local_interface.h"

#include "base/log.h"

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

Result<ListenAddress> listenAddress(const std::string& listenOption, ListenAddress saved) {
  if (listenOption.empty()) return saved;
  size_t colon = listenOption.find(':');
  if (colon == std::string::npos || listenOption.find(':', colon + 1) != std::string::npos)
    return Error::New("--listen requires <interface-ip>:<port> argument");
  saved.address = listenOption.substr(0, colon);
  // A port that does not read as a number counts as zero and keeps the saved one.
  std::string portText = listenOption.substr(colon + 1);
  int port = 0;
  // At most five digits reach stoi, so it cannot overflow and throw; a sign or a space leaves the
  // port at zero.
  if (!portText.empty() && portText.size() <= 5 &&
      portText.find_first_not_of("0123456789") == std::string::npos)
    port = std::stoi(portText);
  if (port > 65535) port = 0;
  if (port != 0) saved.port = port;
  return saved;
}

std::string proxySecretText(int port, const std::string& secret) {
  return "PX_WDL_PORT=" + std::to_string(port) + "\nPX_WDL_SECRET=" + secret + "\n";
}

void writeProxySecret(os::Os& os, const std::string& dir, const std::string& path, int port,
                      const std::string& secret) {
  // A failure here is only logged; the write below is still tried and reports its own error.
  if (Error err = os.mkdirAll(dir, 0755)) logf("Creating directory %s failed! %s", dir, err);
  Error err;
  Result<std::unique_ptr<os::AtomicFile>> file = os.createAtomicFile(path, 0600);
  if (!file.ok()) {
    err = file.error();
  } else if (!(err = (*file)->write(proxySecretText(port, secret)))) {
    err = (*file)->commit();
  }
  if (err) logf("Writing proxy secret failed! %s", err);
  logf("Proxy: %d %s...\n", port, secret.substr(0, 5));
}

}  // namespace wdl::core
