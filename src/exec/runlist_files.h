// Everything a runlist needs besides its scripts, behind one object: the downloader with the
// process's four transfer slots and its own HTTP client (no time limit, the proxy of the process
// environment), the attachment cache and the cookbooks. The runlist runner reaches it through its
// dependencies, for example:
//
//   d.downloadAttachments = [f](const auto& a) { return f->downloadAttachments(a); };
//   d.downloadCookbooks = [f](const auto& c, const auto& servers) {
//     return f->downloadCookbooks(c, servers);
//   };
//   d.linkAttachments = [f](const auto& a, const auto& dir) { return f->linkAttachments(a, dir); };
//   d.findCookbookRecipe = [f](const auto& name, const auto& c) {
//     return f->findCookbookRecipe(name, c);
//   };
//
// One per process, living as long as the runlists that use it. Thread-safe: runlists on different
// threads share the transfer slots and the caches.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "exec/cookbooks.h"
#include "exec/downloads.h"
#include "exec/executable_bundle.h"
#include "net/http_client.h"
#include "os/os.h"

namespace wdl::exec {

class RunlistFiles {
 public:
  // The spool directories are the ones start-up made (or their fallbacks); `debugPath` is the
  // local API's debug cookbook directory and must outlive this object.
  RunlistFiles(os::Os& os, std::string attachmentSpoolDir, std::string cookbookSpoolDir,
               const DebugCookbookPath& debugPath, DownloadFallback fallback = {});
  RunlistFiles(const RunlistFiles&) = delete;
  RunlistFiles& operator=(const RunlistFiles&) = delete;

  Error downloadAttachments(const std::vector<ScrivletAttachment>& attachments);
  Error linkAttachments(const std::vector<ScrivletAttachment>& attachments,
                        const std::string& scriptDir);
  Error downloadCookbooks(const std::vector<CookbookSequence>& sequences,
                          const std::vector<std::string>& deponaServers);
  Result<std::string> findCookbookRecipe(const std::string& name,
                                         const std::vector<CookbookSequence>& sequences) const;

 private:
  net::HttpClient http_;
  DownloadTokens tokens_;
  Downloader downloader_;
  const std::string attachmentSpoolDir_;
  Cookbooks cookbooks_;
};

}  // namespace wdl::exec
