#include "lifecycle/establish.h"

#include <stdexcept>

#include "base/backoff.h"
#include "base/log.h"

namespace wdl::lifecycle {

ReEstablishHooks::ReEstablishHooks(std::function<Error()> reportFinalState,
                                   std::function<bool()> monitoringActive)
    : reportFinalState_(std::move(reportFinalState)),
      monitoringActive_(std::move(monitoringActive)) {
  if (!reportFinalState_ || !monitoringActive_) {
    throw std::invalid_argument(
        "re-establishment needs its final-state report and monitoring check");
  }
}

Error establishSelf(const EstablishDeps& deps) {
  PlatformCalls& calls = *deps.calls;
  const int attempts = deps.selfCheck ? kSelfCheckEstablishAttempts : kEstablishAttempts;
  if (Error err = withBackOff(*deps.clock, attempts, [&] { return calls.findSelf(); })) return err;

  const std::string href = calls.self().SelfHref();
  if (deps.setAuditClient) deps.setAuditClient(calls.sharedClient());
  if (deps.setAuditSelfHref) deps.setAuditSelfHref(href);
  deps.tags->SetClient(calls.sharedClient());
  deps.tags->SetSelf(href);

  (void)calls.populateCloudResourceUid();  // without it the declaration goes without it

  return withBackOff(*deps.clock, attempts, [&] { return calls.declare(); });
}

void reEstablishSelf(const EstablishDeps& deps, const ReEstablishHooks& hooks) {
  PlatformCalls& calls = *deps.calls;
  // After the last attempt the outcome is not used.
  (void)withBackOff(  // each failing step has logged itself
      *deps.clock, kReEstablishAttempts, [&]() -> Error {
        if (Error err = calls.client().ReAuthenticate()) return err;
        if (Error err = calls.findSelf()) return err;
        if (Error err = calls.declare()) return err;
        return hooks.reportFinalState();
      });

  if (deps.setAuditSelfHref) deps.setAuditSelfHref(calls.self().SelfHref());

  if (hooks.monitoringActive()) {
    if (auto collection = deps.tags->self()) {
      if (Error err = collection->Set({"px_monitoring:state=auth"})) {
        logf("Setting tag px_monitoring:state=auth failed: %s", err);
      }
    }
  }
}

}  // namespace wdl::lifecycle
