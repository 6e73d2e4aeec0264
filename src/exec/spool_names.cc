/*
 * Guards names that become paths: one check accepts only a single directory entry, the other
 * resolves a relative path by text alone, without touching the file system.
 */
#include "exec/spool_names.h"

#include <vector>

#include "base/gofmt.h"

namespace wdl::exec {

Error checkPlainName(const std::string& what, const std::string& name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    return Error::New(gofmt::sprintf("Refusing %s %q: not a plain file name", what, name));
  return Error();
}

std::optional<std::string> joinInside(const std::string& dir, const std::string& name) {
  if (name.empty() || name[0] == '/') return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part == "..") {
      // "a/../b" gives dir/b, while "a/../../b" finds nothing left to pop and is refused.
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  std::string path = dir;
  for (const std::string& part : parts) path += "/" + part;
  return path;
}

}  // namespace wdl::exec
