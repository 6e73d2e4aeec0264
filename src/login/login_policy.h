// Managed login: the platform's login policy would be applied through the operating system's
// login policy file. This build defines no such file, so managed login reports itself as
// unavailable wherever it would fetch or apply a policy.
#pragma once

#include "base/error.h"

namespace wdl::login {

// "No path for the NSS login policy file has been defined for this OS".
extern const Error errNoNssFile;

// Whether a login policy can be applied here; on this build always errNoNssFile.
Error managedLoginEnabled();

// The start of policy handling, run in a task of its own: logs why managed login is disabled.
void initLoginPolicy();

}  // namespace wdl::login
