// The agent's own log as an audit entry: start-up creates it once, the standard logger writes into
// it, and its copy goes to the console or, later, to the log file.
#pragma once

#include <memory>
#include <string>

#include "audit/audit_entry.h"
#include "audit/daemon.h"
#include "base/io.h"
#include "base/log.h"

namespace wdl::audit {

// Creates a new platform entry "Wendrel10 <wdVersion> log pid <pid>", copies it to `console`
// (by default standard output with CR LF line ends), marks it as the log entry and makes it the
// output of `logger`. Returns the entry; switch its copy to a log file with Tee(file).
std::shared_ptr<AuditEntry> startLogAuditEntry(Daemon& d, const std::string& wdVersion, int pid,
                                               std::shared_ptr<WriteCloser> console = nullptr,
                                               Logger& logger = stdLog());

}  // namespace wdl::audit
