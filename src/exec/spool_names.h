// Names the platform gives that become file names in the spools (an attachment's file name and
// version tag, a cookbook's archive id): each must name one entry of its directory and nothing
// else.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace wdl::exec {

// None for a plain name. Refuses one that is empty, ".", "..", absolute, or holds "/", "\" or a
// NUL: `Refusing <what> "<name>": not a plain file name`.
Error checkPlainName(const std::string& what, const std::string& name);

// dir + "/" + the relative path `name` with "." and ".." resolved lexically; nullopt when `name`
// is absolute or the result would lie outside dir (dir itself included).
std::optional<std::string> joinInside(const std::string& dir, const std::string& name);

}  // namespace wdl::exec
