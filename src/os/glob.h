// File name patterns ("*", "?", "[...]") matched against the file system.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace wdl::os {

// The paths that match, in lexical order; none is no error. Error: "syntax error in pattern" for
// a malformed pattern.
Result<std::vector<std::string>> osGlob(const std::string& pattern);

}  // namespace wdl::os
