#include "core/docker_control.h"

#include <thread>

#include "base/thread_name.h"
#include "core/agent.h"
#include "docker/engine_client.h"
#include "localapi/docker_routes.h"

namespace wdl::core {

void prepareDocker(Agent& agent) {
  agent.docker = std::make_unique<docker::DockerSetup>(
      [&agent] { return agent.tags.self(); },
      // Container metrics need the monitoring daemon, which exists once monitoring is set up.
      [&agent](const std::shared_ptr<docker::Daemon>& dock) {
        std::shared_ptr<monitoring::Daemon> mon = agent.metrova ? agent.metrova->mon() : nullptr;
        if (!mon) return false;
        mon->AddCollector(dock);
        return true;
      });
  agent.wdl.addDockerRoutes = [&agent](localapi::Router& router) {
    localapi::DockerControl control;
    control.stored = [&agent] {
      return agent.state.read(
          [](const AgentState& s) { return std::make_pair(s.DockerFeatures, s.DockerHost); });
    };
    control.store = [&agent](int level, const std::string& host) {
      agent.state.update([&](AgentState& s) {
        s.DockerFeatures = level;
        s.DockerHost = host;
      });
      agent.state.saveState(agent.options.selfcheck ? "" : agent.options.boot);
    };
    control.setupDockerd = [&agent] { setupDockerd(agent); };
    control.checkEngine = [](const std::string& endpoint) -> Error {
      Result<std::shared_ptr<docker::EngineClient>> client = docker::newEngineClient(endpoint);
      if (!client.ok()) return client.error();
      Result<docker::EngineInfo> info = (*client)->Info();
      return info.ok() ? Error() : info.error();
    };
    // The restart waits for the start-up to finish and for the runlist queues to empty, so it
    // runs on a thread of its own and the endpoint answers at once.
    control.restart = [&agent](const std::string& reason) {
      lifecycle::Lifecycle* lifecycle = agent.lifecycle.get();
      if (!lifecycle) return;
      std::thread([lifecycle, reason] {
        setThreadName("wdl-restart");
        lifecycle->gracefulRestart(reason);
      }).detach();
    };
    localapi::addDockerRoutes(router, std::move(control));
  };
}

void setupDockerd(Agent& agent) {
  docker::DockerSettings settings;
  agent.state.read([&](const AgentState& s) {
    settings.level = s.DockerFeatures;
    settings.host = s.DockerHost;
  });
  settings.rootDir = agent.options.rootfs;
  settings.debug = agent.state.debugEnabled();
  agent.docker->setupDockerd(settings);
}

}  // namespace wdl::core
