// Managed login: the platform's login policy would be applied through the operating system's
// login policy file. This build defines no such file, so managed login reports itself as
// unavailable wherever it would fetch or apply a policy; only the user's choice is kept (in the
// agent's state, "enable_login").
#pragma once

#include "base/error.h"
#include "base/json.h"

namespace wdl::login {

// "No path for the NSS login policy file has been defined for this OS".
inline const Error errNoNssFile =
    Error::New("No path for the NSS login policy file has been defined for this OS");

// Whether a login policy can be applied here; on this build always errNoNssFile.
Error managedLoginEnabled();

// The start of policy handling: logs why managed login is disabled.
void initLoginPolicy();

// initLoginPolicy in a thread of its own, not waited for.
void startLoginPolicy();

// A policy pushed by the platform: logs why it is skipped. The data is not examined.
void updateLoginPolicy(const Json& data);

}  // namespace wdl::login
