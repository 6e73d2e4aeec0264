#include "exec/thread_queues.h"

#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/printf_format.h"
#include "base/thread_name.h"

namespace wdl::exec {

namespace {

// A decoded bundle as a queue item; its thread is the runlist policy's.
class BundleItem : public QueueItem {
 public:
  BundleItem(ExecutableBundle bundle, const BundleRunner& run)
      : bundle_(std::move(bundle)), run_(run) {}
  Error Run(bool boot) override { return run_(bundle_, boot); }
  std::string Thread() const override { return bundle_.RunlistPolicy->Thread; }

 private:
  const ExecutableBundle bundle_;  // has a runlist policy
  const BundleRunner& run_;        // owned by the ThreadQueues, which outlives its workers
};

std::shared_ptr<ResultQueue> resultWith(Error err) {
  auto result = std::make_shared<ResultQueue>(1);
  result->trySend(std::move(err));
  return result;
}

}  // namespace

ThreadQueues::ThreadQueues(const std::atomic<bool>& sigtermReceived, BundleRunner runBundle)
    : sigtermReceived_(sigtermReceived), runBundle_(std::move(runBundle)) {}

ThreadQueues::~ThreadQueues() { join(); }

std::shared_ptr<ResultQueue> ThreadQueues::EnqueueBundle(ExecutableBundle bundle, bool boot) {
  if (!bundle.RunlistPolicy) {
    std::string msg = "Executable bundle has no runlist policy, so it has no thread to run on";
    logLine(msg);
    return resultWith(Error::New(msg));
  }
  return EnqueueBundle(std::make_shared<BundleItem>(std::move(bundle), runBundle_), boot);
}

std::shared_ptr<ResultQueue> ThreadQueues::EnqueueBundle(std::shared_ptr<QueueItem> qi, bool boot) {
  auto result = std::make_shared<ResultQueue>(1);
  std::list<Worker> ended;
  {
    MutexLock lock(execBundleMutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->finished) ended.splice(ended.end(), workers_, it);
      it = next;
    }

    std::string thread = qi->Thread();
    auto queue = execBundleQueues_.find(thread);
    if (queue != execBundleQueues_.end()) {
      if (queue->second.size() < kQueueCapacity) {
        queue->second.push_back(execBundleQ{std::move(qi), boot, result});
        logf("Executable bundle enqueued for thread %s", thread);
      } else {
        std::string msg =
            printf_format::sprintf("Queue for thread %s full, dropping executable bundle", thread);
        logLine(msg);
        result->trySend(Error::New(msg));
      }
    } else {
      execBundleQueues_[thread].push_back(execBundleQ{std::move(qi), boot, result});
      logf("Executable bundle for thread %s is at head of queue", thread);
      Worker* worker = &workers_.emplace_back();
      try {
        worker->thread = std::thread([this, thread, worker] {
          setThreadName("wdl-exec-" + thread);
          processExecBundleQueue(thread, worker);
        });
      } catch (const std::system_error& e) {
        // Without a worker the queue would hold this and every later bundle of the thread for
        // ever: give the bundle back as failed instead.
        workers_.pop_back();
        execBundleQueues_.erase(thread);
        std::string msg =
            printf_format::sprintf("Cannot start the worker for thread %s: %s", thread, e.what());
        logLine(msg);
        result->trySend(Error::New(msg));
      }
    }
  }
  for (Worker& w : ended) w.thread.join();
  return result;
}

size_t ThreadQueues::queueCount() const {
  MutexLock lock(execBundleMutex_);
  return execBundleQueues_.size();
}

void ThreadQueues::join() {
  for (;;) {
    std::list<Worker> workers;
    {
      MutexLock lock(execBundleMutex_);
      if (workers_.empty()) return;
      workers.splice(workers.end(), workers_);
    }
    for (Worker& w : workers) w.thread.join();
  }
}

// A runlist that throws fails like one that returns an error: the waiting caller gets the error
// and the worker goes on with the queue, instead of the exception ending the process.
Error ThreadQueues::runCaught(QueueItem& item, bool boot, const std::string& thread) {
  std::string what;
  try {
    return item.Run(boot);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  std::string msg =
      printf_format::sprintf("Executable bundle for thread %s failed: %s", thread, what);
  logLine(msg);
  return Error::New(msg);
}

void ThreadQueues::processExecBundleQueue(const std::string& thread, Worker* self) {
  while (std::optional<execBundleQ> request = getExecBundleQItem(thread, self)) {
    if (!sigtermReceived_.load() || thread == "decommission") {
      request->errChan->trySend(runCaught(*request->queueItem, request->boot, thread));
    } else {
      logf(
          "Wendrel is shutting down. Skipping execution of any additional scripts for thread "
          "'%s'\n",
          thread);
      request->errChan->trySend(Error());
    }
  }
}

std::optional<ThreadQueues::execBundleQ> ThreadQueues::getExecBundleQItem(const std::string& thread,
                                                                          Worker* self) {
  MutexLock lock(execBundleMutex_);
  auto queue = execBundleQueues_.find(thread);
  if (queue->second.empty()) {
    // Under the same lock as the enqueue: a later bundle for this thread finds no queue and
    // starts a fresh worker rather than landing on this one's abandoned queue.
    execBundleQueues_.erase(queue);
    self->finished = true;
    return std::nullopt;
  }
  execBundleQ request = std::move(queue->second.front());
  queue->second.pop_front();
  return request;
}

}  // namespace wdl::exec
