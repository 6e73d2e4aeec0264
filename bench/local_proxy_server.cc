// The local listener and proxy in a process of their own, logging nowhere, for wrk: what the
// listener itself costs, apart from the agent's log (whose lines go to the metered log audit
// entry). Prints "PORT SECRET" and serves until killed.
//   local_proxy_server <api host:port> <CA file> <bearer token>
#include <iostream>
#include <mutex>
#include <thread>

#include "localapi/listener.h"
#include "localapi/wdl_handler.h"
#include "net/http_client.h"
#include "os/os.h"

namespace {

class NullWriter : public wdl::Writer {
 public:
  wdl::Error write(std::string_view) override { return wdl::Error(); }
};

// Keeps the settings in memory for this run. Only the extra script environment remembers a change;
// the log level and login setters discard theirs, so enableLogin stays "off" whatever was set.
class MemorySettings : public wdl::localapi::AgentSettings {
 public:
  std::string shutdownKind() override { return ""; }
  bool debugEnabled() override { return false; }
  void setLogLevel(int) override {}
  std::string enableLogin() override { return "off"; }
  void setEnableLogin(const std::string&) override {}
  // Returns a copy made under the lock, so the caller can read it while another request changes
  // the map.
  wdl::localapi::EnvMap scriptExtraEnv() override {
    std::lock_guard lock(mu_);
    return env_;
  }
  // The callback runs with mu_ held, which makes a read and update one step. It must not call back
  // into either environment method: std::mutex is not recursive.
  void changeScriptExtraEnv(const std::function<void(wdl::localapi::EnvMap&)>& change) override {
    std::lock_guard lock(mu_);
    change(env_);
  }

 private:
  std::mutex mu_;
  wdl::localapi::EnvMap env_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: local_proxy_server <api host:port> <CA file> <bearer token>\n";
    return 2;
  }
  std::string apiHost = argv[1], token = argv[3];
  static wdl::Logger quiet;
  quiet.setOutput(std::make_shared<NullWriter>());
  wdl::stdLog().setOutput(std::make_shared<NullWriter>());
  wdl::net::HttpClientOptions opts;
  opts.caFile = argv[2];
  // Proxy variables in the caller's environment must not alter the route being measured.
  opts.proxyFromEnvironment = false;
  opts.timeout = std::chrono::seconds(180);
  wdl::localapi::LocalListenerDeps deps;
  deps.platform.setHeaders = [token](wdl::net::Headers& h) {
    h.set("Authorization", "Bearer " + token);
    h.set("X-Account", "60073");
    h.set("X-API-VERSION", "1.5");
    h.set("User-Agent", "Wendrel/bench");
  };
  deps.platform.apiHost = [apiHost] { return apiHost; };
  deps.platform.routerHost = [apiHost] { return apiHost; };
  deps.platform.http = std::make_shared<wdl::net::HttpClient>(opts);
  deps.log = &quiet;
  // The handler and the listener's dependencies keep pointers to these locals, which stay valid
  // because main does not return once it serves.
  MemorySettings settings;
  wdl::localapi::WdlDeps wdl;
  wdl.proc.versionText = "Wendrel 10.0.0 - bench";
  wdl.proc.version = "10.0.0";
  wdl.proc.settings = &settings;
  wdl.proc.os = &wdl::os::defaultOs();
  wdl.settings = &settings;
  auto router = wdl::localapi::createWdlHTTPHandler(wdl);
  wdl::localapi::LocalListener listener(std::move(deps));
  // Port 0 lets the system pick a free port, so the number is known only after start succeeds.
  if (!listener.start("127.0.0.1", 0, router->handler())) return 1;
  // std::endl flushes, so a script reading through a pipe gets the line at once.
  std::cout << listener.port() << " " << listener.secret() << std::endl;
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}
