// Per-thread runlist queues: each thread name has its own queue and worker, so the bundles of one
// thread run strictly one after another in arrival order while different threads run at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/error.h"
#include "base/mutex.h"
#include "exec/executable_bundle.h"

namespace wdl::exec {

// "Script returned non-zero exit status": what running a bundle returns when one of its scripts
// failed. Recognised by identity; any other error means the run failed outside its scripts.
inline const Error execBundleScriptError = Error::New("Script returned non-zero exit status");

// The unit of the thread queues.
class QueueItem {
 public:
  virtual ~QueueItem() = default;
  virtual Error Run(bool boot) = 0;
  virtual std::string Thread() const = 0;
};

// Receives the single result of one queued run (or of its refusal); room for that one value, so
// the worker never waits for the caller.
using ResultQueue = Channel<Error>;

// Runs one whole bundle: none on success (or when stopped early), execBundleScriptError when a
// script failed, another error when preparing the run failed.
using BundleRunner = std::function<Error(const ExecutableBundle& bundle, bool boot)>;

class ThreadQueues {
 public:
  static constexpr size_t kQueueCapacity = 100;  // waiting requests per thread, the running one
                                                 // not counted

  // `sigtermReceived` is set once the agent is stopping (never cleared); from then on only the
  // thread "decommission" still runs its bundles. `runBundle` runs a bundle queued by
  // EnqueueBundle(ExecutableBundle, ...).
  ThreadQueues(const std::atomic<bool>& sigtermReceived, BundleRunner runBundle);
  // Waits for every worker to drain its queue and end.
  ~ThreadQueues();
  ThreadQueues(const ThreadQueues&) = delete;
  ThreadQueues& operator=(const ThreadQueues&) = delete;

  // Puts the item on the queue of its thread, starting that thread's worker when it has none.
  std::shared_ptr<ResultQueue> EnqueueBundle(std::shared_ptr<QueueItem> qi, bool boot)
      EXCLUDES(execBundleMutex_);
  // The same for a decoded bundle, which runs with the runner given at construction. A bundle
  // without a runlist policy has no thread and is refused with an error on the result queue.
  std::shared_ptr<ResultQueue> EnqueueBundle(ExecutableBundle bundle, bool boot)
      EXCLUDES(execBundleMutex_);

  // Threads that have a runlist queued or running; zero when all are idle.
  size_t queueCount() const EXCLUDES(execBundleMutex_);

  // Waits until every worker has drained its queue and ended (workers started meanwhile too).
  void join() EXCLUDES(execBundleMutex_);

 private:
  struct execBundleQ {
    std::shared_ptr<QueueItem> queueItem;
    bool boot = false;
    std::shared_ptr<ResultQueue> errChan;
  };
  struct Worker {
    std::thread thread;
    bool finished = false;  // set under execBundleMutex_ once the worker has removed its queue
  };

  void processExecBundleQueue(const std::string& thread, Worker* self);
  static Error runCaught(QueueItem& item, bool boot, const std::string& thread);
  std::optional<execBundleQ> getExecBundleQItem(const std::string& thread, Worker* self)
      EXCLUDES(execBundleMutex_);

  const std::atomic<bool>& sigtermReceived_;
  const BundleRunner runBundle_;

  mutable Mutex execBundleMutex_;
  // Thread name -> waiting requests; an entry exists exactly while that thread's worker runs.
  std::map<std::string, std::deque<execBundleQ>> execBundleQueues_ GUARDED_BY(execBundleMutex_);
  // Workers not yet joined; finished ones are joined by the next enqueue or by join().
  std::list<Worker> workers_ GUARDED_BY(execBundleMutex_);
};

}  // namespace wdl::exec
