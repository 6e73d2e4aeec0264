#include "core/docker_control.h"

#include <thread>

#include "base/thread_name.h"
#include "docker/engine_client.h"
#include "localapi/docker_routes.h"

namespace wdl::core {

std::function<void(localapi::Router&)> prepareDocker(DockerWiring& docker) {
  DockerWiring* d = &docker;
  docker.setup = std::make_unique<docker::DockerSetup>(
      [tags = docker.tags] { return tags->self(); },
      // Container metrics need the monitoring daemon, which exists once monitoring is set up.
      [d](const std::shared_ptr<docker::Daemon>& dock) {
        std::shared_ptr<monitoring::Daemon> mon = d->monitoringDaemon();
        if (!mon) return false;
        mon->AddCollector(dock);
        return true;
      });
  return [d](localapi::Router& router) {
    localapi::DockerControl control;
    control.stored = [state = d->state] {
      return state->read(
          [](const AgentState& s) { return std::make_pair(s.DockerFeatures, s.DockerHost); });
    };
    control.store = [d](int level, const std::string& host) {
      d->state->update([&](AgentState& s) {
        s.DockerFeatures = level;
        s.DockerHost = host;
      });
      d->state->saveState(d->stateFile);
    };
    control.setupDockerd = [d] { setupDockerd(*d); };
    control.checkEngine = [](const std::string& endpoint) -> Error {
      Result<std::shared_ptr<docker::EngineClient>> client = docker::newEngineClient(endpoint);
      if (!client.ok()) return client.error();
      Result<docker::EngineInfo> info = (*client)->Info();
      return info.ok() ? Error() : info.error();
    };
    // The restart waits for the start-up to finish and for the runlist queues to empty, so it
    // runs on a thread of its own and the endpoint answers at once.
    control.restart = [lifecycle = d->lifecycle](const std::string& reason) {
      if (!lifecycle) return;
      std::thread([lifecycle, reason] {
        setThreadName("wdl-restart");
        lifecycle->gracefulRestart(reason);
      }).detach();
    };
    localapi::addDockerRoutes(router, std::move(control));
  };
}

void setupDockerd(DockerWiring& docker) {
  docker::DockerSettings settings;
  docker.state->read([&](const AgentState& s) {
    settings.level = s.DockerFeatures;
    settings.host = s.DockerHost;
  });
  settings.rootDir = docker.rootDir;
  settings.debug = docker.state->debugEnabled();
  docker.setup->setupDockerd(settings);
}

}  // namespace wdl::core
