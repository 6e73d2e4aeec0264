// Unpacking a cookbook archive.
#pragma once

#include <string>

#include "base/error.h"
#include "os/os.h"

namespace wdl::exec {

// Unpacks the tar archive dir + ".tar" into dir and returns the number of files written. Only
// regular files are written, with the low nine bits of their mode; absolute names, other entry
// types (directories are made as needed, 0700) and names that would leave dir are skipped. The
// content goes to a temporary directory beside dir that is renamed to dir after the last entry,
// so a failure leaves no dir behind. Errors: the archive cannot be opened (its text unchanged),
// "<error> reading <dir>", "<error> creating <path>", "<error> writing <path>".
Result<int> untar(os::Os& os, const std::string& dir);

}  // namespace wdl::exec
