// The start-up check that PowerShell runs at all: a script that does nothing, run once before the
// first runlist, its output into the agent's log.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "os/os.h"

namespace wdl::exec {

// Writes "Out-Null" as "__script-dummy.ps1" into a new "wdl-..." directory of scriptSpoolDir, runs
// it with `env` in scriptSpoolDir, waits for it and removes the directory. Failures are only
// logged.
void runDummyScript(os::Os& os, const std::string& scriptSpoolDir,
                    const std::vector<std::string>& env, std::shared_ptr<Writer> output);

}  // namespace wdl::exec
