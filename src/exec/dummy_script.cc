/*
 * Writes a do-nothing script into a temporary directory, runs it once and deletes the directory
 * again.
 */
#include "exec/dummy_script.h"

#include <filesystem>

#include "base/log.h"
#include "os/script_launcher.h"

namespace wdl::exec {

void runDummyScript(os::Os& os, const std::string& scriptSpoolDir,
                    const std::vector<std::string>& env, std::shared_ptr<Writer> output) {
  Result<std::string> dir = os.makeTempDir(scriptSpoolDir, "wdl-");
  if (!dir.ok()) {
    logf("Failed creating temp dir for dummy script: %s", dir.error().message());
    return;
  }
  std::error_code ec;
  std::string script = *dir + "/__script-dummy.ps1";
  // The directory already exists here, so a failed write has to remove it as well.
  if (Error e = os::osWriteScript(script, "Out-Null")) {
    logf("Failed creating dummy script: %s", e.message());
    std::filesystem::remove_all(*dir, ec);
    return;
  }
  (void)os::osExecScrivlet(script, env, scriptSpoolDir, output, output);  // only the log tells
  // With ec passed in, a failed removal is ignored instead of throwing.
  std::filesystem::remove_all(*dir, ec);
}

}  // namespace wdl::exec
