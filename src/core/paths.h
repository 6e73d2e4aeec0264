// Where the agent keeps its files. WDL_VAR (state, secret) lies in $ProgramData, WDL_TMP (the
// spool directories) in $TEMP; on machines without those variables the usual Linux places stand
// in: /var/lib for ProgramData, $TMPDIR or /tmp for TEMP.
#pragma once

#include <string>

#include "base/error.h"
#include "os/os.h"

namespace wdl::core {

struct Paths {
  std::string wdlVar;          // ProgramData + "Pallix/Wendrel"
  std::string wdlTmp;          // TEMP + "wendrel"
  std::string scriptSpoolDir;  // the spool dirs may be replaced by a fallback at start-up
  std::string attachmentSpoolDir;
  std::string cookbookSpoolDir;
  std::string defaultStateFile;  // WDL_VAR + "state"
  std::string secretFile;        // WDL_VAR + "secret"
};

Paths resolvePaths(os::Os& os);

// `dir` and `name` joined by one separator, with "." and ".." resolved lexically; on Windows
// every separator comes out as '\'.
std::string joinPath(const std::string& dir, const std::string& name);

// Each creates its spool directory with missing parents (0700). When that fails, a new temporary
// directory ("wdl-attachments...", "wdl-cookbooks...", "wdl-scripts...") takes its place in
// `paths`. Logs the directory in use; returns the error of creating the fallback, if any.
Error initAttachmentSpoolDir(os::Os& os, Paths& paths);
Error initCookbookSpoolDir(os::Os& os, Paths& paths);
Error initScriptSpoolDir(os::Os& os, Paths& paths);

}  // namespace wdl::core
