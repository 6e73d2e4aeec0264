// Establishing the agent on the platform: at start-up find the instance, hand it to the audit
// daemon and the tag collection, learn the cloud's machine identifier and declare the agent;
// after the platform reports the instance as resurrected, do it all again with a new token.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "lifecycle/platform_calls.h"
#include "pxclient/client.h"
#include "tag/self_collection.h"

namespace wdl::lifecycle {

struct EstablishDeps {
  PlatformCalls* calls = nullptr;  // not null
  Clock* clock = nullptr;          // not null; every back-off sleep goes through it
  bool selfCheck = false;          // self-check mode gives up after 3 attempts
  // The audit daemon's SetClient and SetSelfHref.
  std::function<void(std::shared_ptr<pxclient::Client>)> setAuditClient;
  std::function<void(const std::string&)> setAuditSelfHref;
  tag::SelfCollection* tags = nullptr;  // not null
};

// What a re-establishment reports once it is through. Both are required: the constructor refuses
// an empty function (std::invalid_argument), so wiring cannot silently leave one out.
class ReEstablishHooks {
 public:
  // `reportFinalState` re-reports operational or stranded; `monitoringActive` is true once
  // monitoring is set up with a feature level above 0.
  ReEstablishHooks(std::function<Error()> reportFinalState, std::function<bool()> monitoringActive);

  Error reportFinalState() const { return reportFinalState_(); }
  bool monitoringActive() const { return monitoringActive_(); }

 private:
  std::function<Error()> reportFinalState_;
  std::function<bool()> monitoringActive_;
};

// Attempts of the start-up look-up and of the declaration.
inline constexpr int kEstablishAttempts = 1000000;
inline constexpr int kSelfCheckEstablishAttempts = 3;
// Attempts of the whole sequence after a resurrection.
inline constexpr int kReEstablishAttempts = 100;

// Start-up: returns the last error once the attempts are used up.
Error establishSelf(const EstablishDeps& deps);

// After a resurrection report; runs in a task of its own and may take hours of back-off.
void reEstablishSelf(const EstablishDeps& deps, const ReEstablishHooks& hooks);

}  // namespace wdl::lifecycle
