// Handing the running agent over to another executable in the same process, where the system
// offers that (execve); Windows does not, and hands over through its service manager instead
// (os/service.h).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace wdl::os {

// Whether this system replaces the running program in place.
bool canExecSelf();

// Replaces the running program by the executable at `path` in this process: the process id, the
// arguments (`args[0]` is the name the new program sees) and the current environment stay. The
// calling thread's signal mask is cleared first, so the new program receives the signals this
// thread blocked. Every descriptor from 3 on is marked close-on-exec: only the standard three pass
// to the new program (after a failure the marks stay). Returns only when
// the system refused ("execve /opt/wendrel: permission denied").
Error execSelf(const std::string& path, const std::vector<std::string>& args);

}  // namespace wdl::os
