#include "docker/setup.h"

namespace wdl::docker {

DockerSetup::DockerSetup(std::function<std::shared_ptr<tag::Collection>()> tags,
                         AddCollector addCollector, Clock& clock, EngineFactory factory)
    : tags_(std::move(tags)),
      addCollector_(std::move(addCollector)),
      clock_(clock),
      factory_(std::move(factory)) {}

void DockerSetup::setupDockerd(const DockerSettings& settings) {
  MutexLock lock(mu_);
  if (settings.level < LevelTags) {
    if (dock_) dock_->SetFeatures(LevelNone);
    return;
  }
  if (!dock_) {
    dock_ = Daemon::NewDaemon(settings.host, tags_(), clock_, factory_);
    if (!dock_) return;
  }
  dock_->SetRootDir(settings.rootDir);
  dock_->SetDebug(settings.debug);
  if (settings.level == LevelAll && !registered_) registered_ = addCollector_(dock_);
  dock_->SetFeatures(settings.level);
  dock_->Start();
}

std::shared_ptr<Daemon> DockerSetup::tracker() const {
  MutexLock lock(mu_);
  return dock_;
}

}  // namespace wdl::docker
