// Fakes at the edges of the lifecycle: the persisted state, the platform
// calls and the runlist queues, all wired into LifecycleDeps on a FakeClock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "lifecycle/lifecycle.h"
#include "support/recording_audit_entry.h"

namespace wdl::lifecycle {

using wdl::testing::RecordingEntry;

// A bundle of one Scrivlet, ready or waiting for the input "DB".
inline exec::ExecutableBundle bundleOf(bool ready, std::string thread = "main") {
  exec::ScrivletInstantiation s;
  s.Name = "setup";
  s.Ready = ready;
  // A flag value of "unready" is what marks the input as missing.
  if (!ready) s.InputFlags["DB"] = {"unready"};
  exec::ExecutableBundle b;
  b.Executables.push_back(exec::ExecutableInstantiation{s, std::nullopt});
  // An empty thread name leaves the bundle without a policy, so tests can see what the lifecycle
  // fills in by itself.
  if (!thread.empty()) b.RunlistPolicy = exec::RunlistPolicy{"boot list", thread, 0};
  return b;
}

// Holds the state and call records that the closures from deps() read and write. A test sets the
// behaviour functions first, runs a Lifecycle, and then checks what was recorded.
struct LifecycleWorld {
  FakeClock clock;
  std::mutex mu;  // guards everything below
  // 0 while no outcome is recorded, 1 for operational, 2 for stranded.
  int state = 0;
  std::string kind;
  int saves = 0;
  std::vector<std::string> reports;  // "state" or "state/kind"
  std::function<Error(const std::string&)> reportResult = [](const std::string&) {
    return Error();
  };
  // Has no default, so calling it unset throws; a test that reaches a fetch must provide it.
  std::function<Result<exec::ExecutableBundle>(const std::string&)> fetch;
  std::vector<std::string> fetches;
  std::function<Error(const exec::ExecutableBundle&, bool)> run = [](auto&, bool) {
    return Error();
  };
  std::vector<std::pair<exec::ExecutableBundle, bool>> enqueued;
  std::vector<std::shared_ptr<RecordingEntry>> entries;
  std::vector<std::string> events;  // flush, keepalive, monitoring, exit N, service, scripts
  // The state in the instance already held, as opposed to looked, which answers a fresh look-up.
  std::string heldState = "booting";
  Result<pxclient::Instance> looked = pxclient::Instance(Json{{"state", "operational"}});
  std::function<Error(const std::string&)> shutdownResult = [](const std::string&) {
    return Error();
  };
  std::vector<std::string> shutdowns;
  std::function<size_t()> queues = [] { return size_t{0}; };
  // Room for one value lets a test put it in before the lifecycle starts waiting, even on the same
  // thread.
  Channel<bool> finalStateReported{1};

  // Takes mu, so it must not be called with the lock held.
  void event(std::string e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(e));
  }

  // The closures keep a pointer to this object, so the world must outlive the Lifecycle that
  // receives them.
  LifecycleDeps deps(std::string osType = "windows") {
    LifecycleDeps d;
    d.clock = &clock;
    d.osType = std::move(osType);
    d.state.state = [this] {
      std::lock_guard<std::mutex> lock(mu);
      return state;
    };
    d.state.setState = [this](int s) {
      std::lock_guard<std::mutex> lock(mu);
      state = s;
    };
    d.state.shutdownKind = [this] {
      std::lock_guard<std::mutex> lock(mu);
      return kind;
    };
    d.state.setShutdownKind = [this](const std::string& k) {
      std::lock_guard<std::mutex> lock(mu);
      kind = k;
    };
    d.state.save = [this] {
      std::lock_guard<std::mutex> lock(mu);
      ++saves;
    };
    d.fetchSpecialBundle = [this](const std::string& which) {
      {
        std::lock_guard<std::mutex> lock(mu);
        fetches.push_back(which);
      }
      // Called after the lock is released, because the test's function may wait for another thread
      // that needs mu. The other scripted results below are obtained the same way.
      return fetch(which);
    };
    d.reportState = [this](const std::string& s, const std::string& k) {
      std::string r = k.empty() ? s : s + "/" + k;
      {
        std::lock_guard<std::mutex> lock(mu);
        // Noted before the result is known, so failed reports are counted as well.
        reports.push_back(r);
      }
      return reportResult(r);
    };
    d.heldSelf = [this] { return pxclient::Instance(Json{{"state", heldState}}); };
    d.lookupSelf = [this] { return looked; };
    d.newAuditEntry = [this](const std::string& summary) {
      auto e = std::make_shared<RecordingEntry>(summary);
      std::lock_guard<std::mutex> lock(mu);
      entries.push_back(e);
      return e;
    };
    d.flushAuditEntries = [this] { event("flush"); };
    // Runs the bundle at once and has the result waiting in the queue before returning, so the
    // caller does not block on it. The bundle is recorded after run has returned.
    d.enqueueBundle = [this](exec::ExecutableBundle b, bool boot) {
      auto q = std::make_shared<exec::ResultQueue>(1);
      (void)q->send(run(b, boot));
      std::lock_guard<std::mutex> lock(mu);
      enqueued.emplace_back(std::move(b), boot);
      return q;
    };
    d.queueCount = [this] { return queues(); };
    d.keepAliveDecommission = [this] { event("keepalive"); };
    d.stopMonitoring = [this] { event("monitoring"); };
    d.endScripts = [this] { event("scripts"); };
    d.osShutdown = [this](const std::string& k) {
      {
        std::lock_guard<std::mutex> lock(mu);
        shutdowns.push_back(k);
      }
      return shutdownResult(k);
    };
    d.osService = [this] { event("service"); };
    // Only records the status; the process goes on, so code after the exit call still runs in a
    // test.
    d.exit = [this](int status) { event("exit " + std::to_string(status)); };
    d.finalStateReported = &finalStateReported;
    return d;
  }

  // Copies under the lock, for tests in which a lifecycle thread may still be recording.
  std::vector<std::string> reportsSoFar() {
    std::lock_guard<std::mutex> lock(mu);
    return reports;
  }
  std::vector<std::string> eventsSoFar() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
};

}  // namespace wdl::lifecycle
