/*
 * Keeps a count of registered runs under a mutex, which endAll waits on to reach zero, once after
 * requesting termination and again after requesting the kill.
 */
#include "exec/running_scripts.h"

namespace wdl::exec {

RunningScripts::Run::Run(RunningScripts& scripts) : scripts_(scripts) {
  std::lock_guard<std::mutex> lock(scripts_.mu_);
  ++scripts_.running_;
}

RunningScripts::Run::~Run() {
  std::lock_guard<std::mutex> lock(scripts_.mu_);
  if (--scripts_.running_ == 0) scripts_.idle_.notify_all();
}

void RunningScripts::endAll(std::chrono::milliseconds grace, std::chrono::milliseconds killWait) {
  terminate_.request_stop();
  if (waitIdle(grace)) return;
  kill_.request_stop();
  (void)waitIdle(killWait);
}

int RunningScripts::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

bool RunningScripts::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  // Tests the count before sleeping, so it returns true at once when idle; false means the limit
  // passed first.
  return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
}

}  // namespace wdl::exec
