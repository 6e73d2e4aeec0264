/*
 * Gives the runlists one shared HTTP client, set of transfer tokens and pair of spool directories.
 * The constructor hands pointers to its own members to the downloader, through which both
 * attachments and cookbooks are fetched; the methods then just forward.
 */
#include "exec/runlist_files.h"

#include "exec/attachments.h"

namespace wdl::exec {
namespace {

DownloaderDeps downloaderDeps(os::Os& os, net::HttpClient& http, DownloadTokens& tokens,
                              DownloadFallback fallback) {
  // Holds plain pointers without ownership: os, http and tokens must outlive the downloader built
  // from this.
  DownloaderDeps d;
  d.http = &http;
  d.os = &os;
  d.tokens = &tokens;
  d.fallback = std::move(fallback);
  return d;
}

}  // namespace

// Members are built in the order the class declares them, not the order listed here. http_ and
// tokens_ must stay declared before downloader_, and that before cookbooks_, since each takes the
// earlier ones by address or reference.
RunlistFiles::RunlistFiles(os::Os& os, std::string attachmentSpoolDir,
                           std::string cookbookSpoolDir, const DebugCookbookPath& debugPath,
                           DownloadFallback fallback)
    : downloader_(downloaderDeps(os, http_, tokens_, std::move(fallback))),
      attachmentSpoolDir_(std::move(attachmentSpoolDir)),
      cookbooks_(os, downloader_, std::move(cookbookSpoolDir), debugPath) {}

Error RunlistFiles::downloadAttachments(const std::vector<ScrivletAttachment>& attachments) {
  // The exec:: is needed: the bare name would find this one-argument member and not compile.
  return exec::downloadAttachments(downloader_, attachmentSpoolDir_, attachments);
}

Error RunlistFiles::linkAttachments(const std::vector<ScrivletAttachment>& attachments,
                                    const std::string& scriptDir) {
  return exec::linkAttachments(attachmentSpoolDir_, attachments, scriptDir);
}

Error RunlistFiles::downloadCookbooks(const std::vector<CookbookSequence>& sequences,
                                      const std::vector<std::string>& deponaServers) {
  return cookbooks_.downloadCookbooks(sequences, deponaServers);
}

Result<std::string> RunlistFiles::findCookbookRecipe(
    const std::string& name, const std::vector<CookbookSequence>& sequences) const {
  return cookbooks_.findCookbookRecipe(name, sequences);
}

}  // namespace wdl::exec
