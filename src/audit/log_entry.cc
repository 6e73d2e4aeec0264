#include "audit/log_entry.h"

#include <utility>

#include "base/printf_format.h"

namespace wdl::audit {

std::shared_ptr<AuditEntry> startLogAuditEntry(Daemon& d, const std::string& wdVersion, int pid,
                                               std::shared_ptr<WriteCloser> console,
                                               Logger& logger) {
  std::shared_ptr<AuditEntry> ae =
      d.NewAuditEntry(printf_format::sprintf("Wendrel10 %s log pid %d", wdVersion, pid));
  ae->Tee(console ? std::move(console) : carriageReturnAdder(stdoutWriter()));
  ae->SetLog(true);
  logger.setOutput(ae);
  return ae;
}

}  // namespace wdl::audit
