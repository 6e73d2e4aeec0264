#include "os/service.h"

namespace wdl::os {

bool serviceDispatch(std::function<void()>) { return false; }
bool runningAsService() { return false; }
void setServiceStopHandler(std::function<void()>) {}
void reportServiceRunning() {}
void reportServiceStopped(int) {}
void reportRouterConnected() {}
std::vector<std::pair<std::string, std::string>> serviceEnvironment() { return {}; }
Error installService(const ServiceConfig&, std::vector<std::string>&) {
  return Error::New(kServicesUnsupported);
}
Error uninstallService() { return Error::New(kServicesUnsupported); }
Error restartService() { return Error::New(kServicesUnsupported); }
Error upgradeService(const std::string&) { return Error::New(kServicesUnsupported); }
int runServiceHandover(const std::vector<std::string>&) { return 2; }
std::vector<std::string> takeRollBackNotes() { return {}; }

}  // namespace wdl::os
