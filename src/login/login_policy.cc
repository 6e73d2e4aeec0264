#include "login/login_policy.h"

#include <thread>

#include "base/log.h"
#include "base/thread_name.h"

namespace wdl::login {

const Error errNoNssFile =
    Error::New("No path for the NSS login policy file has been defined for this OS");

Error managedLoginEnabled() { return errNoNssFile; }

void initLoginPolicy() {
  if (Error err = managedLoginEnabled()) logf("Managed login disabled: %s", err.message());
}

void startLoginPolicy() {
  std::thread([] {
    setThreadName("wdl-login");
    initLoginPolicy();
  }).detach();
}

void updateLoginPolicy(const Json&) {
  if (Error err = managedLoginEnabled()) logf("Skipping login policy: %s", err.message());
}

}  // namespace wdl::login
