// What a child process's object keeps on every platform beside its handles: the pid, the outcome
// of the wait, and how the output copy ended. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>

#include "base/error.h"
#include "base/mutex.h"

namespace wdl::os {

class ProcessState {
 public:
  explicit ProcessState(int pid) : pid_(pid) {}

  // How the child ended, as the platform reads it when it reaps the child.
  struct Exit {
    int code = -1;  // -1 when a signal ended the child or the wait failed
    Error error;    // none for exit code 0
  };

  int pid() const { return pid_; }

  // Waits for the child once: `awaitExit()` blocks until it has exited, with no lock held, so
  // that terminate() and kill() go on working; `reap()` then collects it with the lock held and
  // returns how it ended. A wait behind another, and every later one, returns the same result.
  template <class AwaitExit, class Reap>
  Error wait(AwaitExit awaitExit, Reap reap) EXCLUDES(waitMu_, mu_) {
    MutexLock waiting(waitMu_);
    {
      MutexLock lock(mu_);
      if (reaped_) return result_;
    }
    awaitExit();
    MutexLock lock(mu_);
    Exit exit = reap();
    reaped_ = true;
    exitCode_ = exit.code;
    result_ = std::move(exit.error);
    return result_;
  }

  // Returns `f(reaped)` with the lock held. A signal sent from `f` cannot overlap the reaping, so
  // it never reaches a pid that has been reaped and handed to another process.
  template <class F>
  auto withReaped(F f) const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return f(reaped_);
  }

  int exitCode() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return exitCode_;
  }

  // The output copy's end: every byte has reached its writer, or the copy was stopped.
  void finishOutput() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    outputDone_ = true;
    outputChanged_.notify_all();
  }
  bool outputDone() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return outputDone_;
  }
  bool waitOutput(std::chrono::milliseconds limit) EXCLUDES(mu_) {
    UniqueMutexLock lock(mu_);
    return lock.waitFor(outputChanged_, limit, [this]() REQUIRES(mu_) { return outputDone_; });
  }

  // Keeps the first error a writer returned.
  void recordOutputError(const Error& error) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (outputError_.ok()) outputError_ = error;
  }
  Error outputError() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return outputError_;
  }

 private:
  const int pid_;
  Mutex waitMu_ ACQUIRED_BEFORE(mu_);  // serialises wait()
  mutable Mutex mu_;
  std::condition_variable outputChanged_;
  bool reaped_ GUARDED_BY(mu_) = false;
  Error result_ GUARDED_BY(mu_);
  int exitCode_ GUARDED_BY(mu_) = -1;
  bool outputDone_ GUARDED_BY(mu_) = false;
  Error outputError_ GUARDED_BY(mu_);
};

}  // namespace wdl::os
