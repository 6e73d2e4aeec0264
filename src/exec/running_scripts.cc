#include "exec/running_scripts.h"

namespace wdl::exec {

RunningScripts::Run::Run(RunningScripts& scripts) : scripts_(scripts) {
  MutexLock lock(scripts_.mu_);
  ++scripts_.running_;
}

RunningScripts::Run::~Run() {
  MutexLock lock(scripts_.mu_);
  if (--scripts_.running_ == 0) scripts_.idle_.notify_all();
}

void RunningScripts::endAll(std::chrono::milliseconds grace, std::chrono::milliseconds killWait) {
  terminate_.request_stop();
  if (waitIdle(grace)) return;
  kill_.request_stop();
  (void)waitIdle(killWait);  // nothing is left to do for a script that outlives the kill
}

int RunningScripts::running() const {
  MutexLock lock(mu_);
  return running_;
}

bool RunningScripts::waitIdle(std::chrono::milliseconds limit) {
  UniqueMutexLock lock(mu_);
  return lock.waitFor(idle_, limit, [this]() REQUIRES(mu_) { return running_ == 0; });
}

}  // namespace wdl::exec
