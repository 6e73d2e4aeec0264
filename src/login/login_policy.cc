/*
 * Answers requests for managed login by logging why it is unavailable: the start-up task and the
 * pushed update both ask managedLoginEnabled and log its error.
 */
#include "login/login_policy.h"

#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/thread_name.h"

namespace wdl::login {

Error managedLoginEnabled() { return errNoNssFile; }

void initLoginPolicy() {
  if (Error err = managedLoginEnabled()) logf("Managed login disabled: %s", err.message());
}

void startLoginPolicy() {
  try {
    // Detached, so nothing has to join it; the lambda captures nothing that could go out of scope.
    std::thread([] {
      setThreadName("wdl-login");
      initLoginPolicy();
    }).detach();
  } catch (const std::system_error& e) {
    logf("Cannot start the login policy task: %s", e.what());  // the next connection tries again
  }
}

void updateLoginPolicy(const Json&) {
  if (Error err = managedLoginEnabled()) logf("Skipping login policy: %s", err.message());
}

}  // namespace wdl::login
