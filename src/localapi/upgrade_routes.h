// POST "/wdl/upgrade": switching to a new agent executable once it has passed its self-check.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/io.h"
#include "localapi/router.h"

namespace wdl::localapi {

struct UpgradeDeps {
  std::string versionText;           // the running agent's
  std::shared_ptr<Writer> logEntry;  // the log audit entry: the self-check's standard output
  std::shared_ptr<Writer> stdErr;    // the self-check's standard error
  std::function<void()> flushAuditEntries;
  // Hands the agent over to the executable at the path; returns when it could not (and logged
  // why). Null: logNoSelfUpgrade, for a system without a hand-over.
  std::function<void(const std::string& path)> osExecSelf;
  Clock* clock = nullptr;  // the pause before the hand-over; null: the system clock
  // A self-check still running after this long is ended (its process group) and fails.
  std::chrono::milliseconds selfCheckLimit{120000};
};

// No hand-over: logs "Self-upgrade is not yet supported on Windows".
void logNoSelfUpgrade(const std::string& path);

void addUpgradeRoutes(Router& router, UpgradeDeps deps);

}  // namespace wdl::localapi
