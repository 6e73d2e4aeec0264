// Scrivlet attachments: a cache of files named by their version tag (Etag) in the attachment
// spool, filled through the downloader and linked into each Scrivlet's working directory.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "exec/downloads.h"
#include "exec/executable_bundle.h"

namespace wdl::exec {

// Fetches every attachment not yet in the cache (spool/Etag), each Etag once. Refuses before
// any download an attachment whose Etag or FileName is not a plain file name.
Error downloadAttachments(Downloader& downloader, const std::string& attachmentSpoolDir,
                          const std::vector<ScrivletAttachment>& attachments);

// Hard-links each cached attachment into scriptDir under its FileName, replacing a file already
// there. The first failure is returned: "link <source> <target>: <message>".
Error linkAttachments(const std::string& attachmentSpoolDir,
                      const std::vector<ScrivletAttachment>& attachments,
                      const std::string& scriptDir);

}  // namespace wdl::exec
