#include "login/login_policy.h"

#include "base/log.h"

namespace wdl::login {

const Error errNoNssFile =
    Error::New("No path for the NSS login policy file has been defined for this OS");

Error managedLoginEnabled() { return errNoNssFile; }

void initLoginPolicy() {
  if (Error err = managedLoginEnabled()) logf("Managed login disabled: %s", err.message());
}

}  // namespace wdl::login
