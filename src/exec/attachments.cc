#include "exec/attachments.h"

#include <set>

#include "base/printf_format.h"
#include "base/log.h"
#include "exec/spool_names.h"
#include "net/url.h"
#include "os/os.h"
#include "os/script_launcher.h"

namespace wdl::exec {
namespace {

// FileName is checked first, so its error is the one returned when both names are bad.
Error checkNames(const ScrivletAttachment& a) {
  if (Error e = checkPlainName("attachment file name", a.FileName)) return e;
  return checkPlainName("attachment Etag", a.Etag);
}

}  // namespace

Error downloadAttachments(Downloader& downloader, const std::string& attachmentSpoolDir,
                          const std::vector<ScrivletAttachment>& attachments) {
  std::vector<downloadItem> items;
  std::set<std::string> etags;
  for (const ScrivletAttachment& a : attachments) {
    Result<net::Url> url = net::parseUrl(a.Url);
    if (!url.ok()) {
      return Error::New(printf_format::sprintf("Cannot parse download URL %s : %s", a.Url,
                                               url.error().message()));
    }
    if (Error e = checkNames(a)) return e;
    // Attachments that share an Etag share one cached file, fetched once.
    if (!etags.insert(a.Etag).second) continue;
    items.push_back({a.Etag + "/" + a.FileName,
                     "https",
                     {url->host},
                     url->escapedPath(),
                     url->rawQuery,
                     attachmentSpoolDir + "/" + a.Etag});
  }
  if (items.empty()) {
    logLine("    No attachments to download");
    return Error();
  }
  logf("    Downloading %d attachments into %s", int(items.size()), attachmentSpoolDir);
  return downloader.downloadManager("attachment", items);
}

Error linkAttachments(const std::string& attachmentSpoolDir,
                      const std::vector<ScrivletAttachment>& attachments,
                      const std::string& scriptDir) {
  for (const ScrivletAttachment& a : attachments) {
    if (Error e = checkNames(a)) return e;
    std::string target = scriptDir + "/" + a.FileName;
    std::string source = attachmentSpoolDir + "/" + a.Etag;
    logf("    Linking attachment %s -> %s\n", target, source);
    (void)os::defaultOs().removeFile(target);  // an old link goes; a failure shows in the link
    if (Error e = os::osCreateLink(source, target)) return e;
  }
  return Error();
}

}  // namespace wdl::exec
