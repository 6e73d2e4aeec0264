// POST "/wdl/run/recipe" and "/wdl/run/scrivlet": a local tool has the agent run a recipe or a
// Scrivlet by name, as if the platform had scheduled it, and follows its output live. The query
// names what to run (the platform chooses from it); the agent creates an audit entry whose copy
// goes into the HTTP response, asks the platform for the bundle bound to that entry, and runs it
// at once on the request's own thread, off the runlist queues.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audit/audit_entry.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "base/mutex.h"
#include "exec/executable_bundle.h"
#include "localapi/router.h"
#include "net/http.h"

namespace wdl::localapi {

// The run's audit entry tee: every text written to the entry goes into the HTTP response at once.
// The response writer belongs to the request's handler, so the handler detaches the forwarder
// before it returns; the entry outlives the request, and what it receives afterwards goes
// nowhere. Thread-safe.
class aeForwarder : public WriteCloser {
 public:
  explicit aeForwarder(net::ResponseWriter& rw) : rw_(&rw) {}
  // Passes the text to the response and sends it; the response's error when the client has gone.
  Error write(std::string_view data) override EXCLUDES(mu_);
  Error close() override { return Error(); }
  // From now on writes go nowhere and succeed.
  void detach() EXCLUDES(mu_);
  // Whether any text went into the response (its status is then fixed).
  bool started() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;  // held while writing to the response
  net::ResponseWriter* rw_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
};

// Creates the run's audit entry with the summary, with the forwarder as its tee, and returns the
// entry once it has its platform id; nullptr when it has not been created within about 60 s.
using CreateAuditEntry = std::function<std::shared_ptr<audit::AuditEntry>(
    const std::string& summary, std::shared_ptr<aeForwarder> tee)>;

// The default: a new audit entry, then a check every 500 ms, 120 times at most, for its id. An
// entry given up is closed.
CreateAuditEntry defaultCreateAuditEntry(
    std::function<std::shared_ptr<audit::AuditEntry>(const std::string& summary)> newAuditEntry,
    Clock* clock);

// What local runs need from the rest of the agent. Every function must be set.
struct RunDeps {
  CreateAuditEntry createAuditEntry;
  // The API client's Post.
  std::function<Result<net::ResponsePtr>(const std::string& uri, const std::string& bodyType,
                                         const std::string& body)>
      post;
  // Runs the bundle to its end (not a boot runlist); the runlist runner's Run.
  std::function<Error(const exec::ExecutableBundle& bundle, bool boot)> run;
};

// The first failure of a run request: the status and text to answer.
struct BundleRunnerError {
  int status = 0;
  std::string message;
};

// One local run request, step by step; each step does nothing once a failure is recorded.
class BundleRunner {
 public:
  BundleRunner(const RunDeps& deps, std::string runType, const std::string& rawQuery);

  // Every step in order, then the failure's answer: a plain-text error, or only its line appended
  // when the run's output has started the response already.
  void Handle(net::ResponseWriter& rw);
  void ValidateParams();
  void SetUpAuditEntry(net::ResponseWriter& rw);
  void GetExecutableBundle();
  void RunBundle();

  void SetError(int status, std::string message);
  bool Failed() const { return err_.has_value(); }
  const std::map<std::string, std::vector<std::string>>& queryValues() const {
    return queryValues_;
  }

 private:
  const RunDeps& deps_;
  const std::string run_type_;                                   // "recipe" or "scrivlet"
  std::map<std::string, std::vector<std::string>> queryValues_;  // gains "audit_id"
  std::optional<exec::ExecutableBundle> bundle_;
  std::optional<BundleRunnerError> err_;
  std::shared_ptr<aeForwarder> forwarder_;  // set once the audit entry is asked for
  // The run's entry, once it has its id. Closed when the request ends; a failure's text goes
  // into it as well.
  std::shared_ptr<audit::AuditEntry> entry_;
};

void addRunRoutes(Router& router, RunDeps deps);

}  // namespace wdl::localapi
