// "/wdl/debug/cookbook": a developer points the agent at a directory of unpacked cookbooks whose
// recipes are found before the downloaded ones, reads it back, or clears it.
#pragma once

#include <string>

#include "exec/cookbooks.h"
#include "localapi/router.h"

namespace wdl::localapi {

// The lexically cleaned form of an absolute path ("/a/./b/../c/" gives "/a/c"); empty when `path`
// is not absolute.
std::string cleanAbsolutePath(const std::string& path);

// GET, PUT (form value "path") and DELETE. `path` must outlive the router.
void addDebugCookbookRoutes(Router& router, exec::DebugCookbookPath& path);

}  // namespace wdl::localapi
