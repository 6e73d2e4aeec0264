#include "core/paths.h"

#include <filesystem>

#include "base/log.h"

namespace wdl::core {
namespace {

// An empty variable counts as unset; otherwise joinPath would build a path relative to the working
// directory.
std::string envOr(os::Os& os, const char* name, const std::string& fallback) {
  std::optional<std::string> value = os.getenv(name);
  return value && !value->empty() ? *value : fallback;
}

Error initSpoolDir(os::Os& os, std::string& dir, const char* fallbackPrefix,
                   printf_format::FormatString<std::string> logFormat) {
  Error result;
  if (os.mkdirAll(dir, 0700)) {
    Result<std::string> fallback = os.makeTempDir(os.tempDir(), fallbackPrefix);
    dir = fallback.ok() ? *fallback : "";
    result = fallback.error();
  }
  logf(logFormat, dir);
  return result;
}

}  // namespace

// An absolute `name` would replace `dir`, as std::filesystem's operator/ defines it.
std::string joinPath(const std::string& dir, const std::string& name) {
  std::string joined = (std::filesystem::path(dir) / name).lexically_normal().string();
  // Normalizing keeps a trailing slash: "/tmp" with "a/" gives "/tmp/a/", cut here to "/tmp/a".
  // The size check spares the root "/".
  if (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

Paths resolvePaths(os::Os& os) {
  Paths paths;
  paths.wdlVar = joinPath(envOr(os, "ProgramData", "/var/lib"), "Pallix/Wendrel");
  paths.wdlTmp = joinPath(envOr(os, "TEMP", os.tempDir()), "wendrel");
  paths.scriptSpoolDir = joinPath(paths.wdlTmp, "scripts");
  paths.attachmentSpoolDir = joinPath(paths.wdlTmp, "attachments");
  paths.cookbookSpoolDir = joinPath(paths.wdlTmp, "cookbooks");
  paths.defaultStateFile = joinPath(paths.wdlVar, "state");
  paths.secretFile = joinPath(paths.wdlVar, "secret");
  return paths;
}

Error initAttachmentSpoolDir(os::Os& os, Paths& paths) {
  return initSpoolDir(os, paths.attachmentSpoolDir, "wdl-attachments", "Attachment spool dir: %s");
}

Error initCookbookSpoolDir(os::Os& os, Paths& paths) {
  return initSpoolDir(os, paths.cookbookSpoolDir, "wdl-cookbooks", "Cookbook spool dir: %s");
}

Error initScriptSpoolDir(os::Os& os, Paths& paths) {
  return initSpoolDir(os, paths.scriptSpoolDir, "wdl-scripts", "Script spool dir: %s");
}

}  // namespace wdl::core
