/*
 * Expands a shell-style pattern into a sorted list of paths, after a syntax check that runs before
 * glob(3) sees the pattern.
 */
#include "os/glob.h"

#include <glob.h>

#include <algorithm>

namespace wdl::os {
namespace {

// glob(3) takes an unmatched "[" literally; a pattern that is malformed in the usual sense is
// refused instead.
bool wellFormed(const std::string& pattern) {
  for (size_t i = 0; i < pattern.size(); i++) {
    if (pattern[i] == '\\') {
      // A backslash escapes the next character, so "\[" opens no set and a trailing backslash is
      // malformed.
      if (++i == pattern.size()) return false;
    } else if (pattern[i] == '[') {
      size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '^' || pattern[j] == '!')) j++;
      // A "]" that comes first in a set is a member, not its end: "[]a]" passes, "[]" does not.
      if (j < pattern.size() && pattern[j] == ']') j++;
      while (j < pattern.size() && pattern[j] != ']') j++;
      if (j >= pattern.size()) return false;
      i = j;
    }
  }
  return true;
}

}  // namespace

Result<std::vector<std::string>> osGlob(const std::string& pattern) {
  if (!wellFormed(pattern)) return Error::New("syntax error in pattern");
  glob_t found{};
  int rc = ::glob(pattern.c_str(), 0, nullptr, &found);
  std::vector<std::string> paths;
  if (rc == 0) {
    for (size_t i = 0; i < found.gl_pathc; i++) paths.emplace_back(found.gl_pathv[i]);
  }
  ::globfree(&found);
  // No match is not an error and gives an empty list.
  if (rc != 0 && rc != GLOB_NOMATCH) return Error::New("glob failed: " + pattern);
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace wdl::os
