// Cookbooks: tar archives of recipe scripts, cached by archive id in the cookbook spool and
// unpacked beside their archive; a developer's directory of unpacked cookbooks (the debug path)
// takes precedence over them when recipes are looked up.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "exec/downloads.h"
#include "exec/executable_bundle.h"
#include "os/os.h"

namespace wdl::exec {

// The debug cookbook directory set through the local API; empty when unset. Thread-safe.
class DebugCookbookPath {
 public:
  std::string get() const EXCLUDES(mu_);
  void set(std::string path) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::string path_ GUARDED_BY(mu_);
};

class Cookbooks {
 public:
  Cookbooks(os::Os& os, Downloader& downloader, std::string cookbookSpoolDir,
            const DebugCookbookPath& debugPath)
      : os_(os),
        downloader_(downloader),
        spoolDir_(std::move(cookbookSpoolDir)),
        debugPath_(debugPath) {}

  // Fetches the archive of every cookbook of every sequence that is not yet cached, then unpacks
  // each that has no directory yet. Fails before any download for a cookbook whose AuthToken is
  // not id "?" query or whose id is not a plain file name, and for cookbooks without download
  // servers.
  Error downloadCookbooks(const std::vector<CookbookSequence>& sequences,
                          const std::vector<std::string>& deponaServers);

  // The script of "cookbook::recipe": the file of exactly the recipe's name in the cookbook's
  // directory, else the first in lexical order of recipe + ".*"; the debug cookbooks are searched
  // before the given sequences. Errors: "Cannot parse %s into cookbook::recipe names", "Cannot
  // find %s".
  Result<std::string> findCookbookRecipe(const std::string& name,
                                         const std::vector<CookbookSequence>& sequences) const;

  // The debug cookbooks (the directories in the debug path) as one sequence; none when unset.
  std::vector<CookbookSequence> genDebugCookbookSequence() const;

  // spool/id for a cookbook with an AuthToken, debug path/Name for one without; nullopt when that
  // id or Name is not a plain file name, or for a cookbook without AuthToken while no debug path
  // is set.
  std::optional<std::string> cookbookDir(const Cookbook& cookbook) const;

 private:
  os::Os& os_;
  Downloader& downloader_;
  const std::string spoolDir_;
  const DebugCookbookPath& debugPath_;
};

}  // namespace wdl::exec
