// The scripts of runlists running now, so that a stopping agent ends them with it instead of
// leaving them running without their agent: their process groups get SIGTERM, then SIGKILL once
// a grace period has passed. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <stop_token>

#include "base/mutex.h"

namespace wdl::exec {

class RunningScripts {
 public:
  // Held by a run from just before its script starts until its status lines are written.
  class Run {
   public:
    explicit Run(RunningScripts& scripts);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

   private:
    RunningScripts& scripts_;
  };

  // Handed to the launcher: requested, they end the script's process group.
  std::stop_token terminateToken() const { return terminate_.get_token(); }
  std::stop_token killToken() const { return kill_.get_token(); }
  // True once endAll has begun: a script that fails from here on was ended by it.
  bool ending() const { return terminate_.stop_requested(); }

  // Sends every running script SIGTERM and waits up to `grace` for their runs to record the end;
  // then SIGKILL and up to `killWait` more. Scripts started afterwards are ended at once.
  void endAll(std::chrono::milliseconds grace, std::chrono::milliseconds killWait) EXCLUDES(mu_);

  int running() const EXCLUDES(mu_);

 private:
  bool waitIdle(std::chrono::milliseconds limit) EXCLUDES(mu_);

  std::stop_source terminate_;
  std::stop_source kill_;
  mutable Mutex mu_;
  std::condition_variable idle_;
  int running_ GUARDED_BY(mu_) = 0;
};

}  // namespace wdl::exec
