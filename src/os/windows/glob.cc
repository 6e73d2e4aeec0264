// File name patterns on Windows: "*", "?" and "[...]" ("[^...]" negated, "a-z" ranges) within one
// path element, matched case-sensitively against the names FindFirstFileExW lists; both "\" and
// "/" separate elements, and a backslash is never an escape.
#include "os/glob.h"

#include <windows.h>

#include <algorithm>

#include "os/windows/windows_os.h"

namespace wdl::os {

using windows::narrow;
using windows::widen;

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool hasMeta(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// Matches one character class starting after "[" at p; advances p past "]". nullopt when
// malformed.
std::optional<bool> matchClass(std::wstring_view pattern, size_t& p, wchar_t c) {
  bool negated = p < pattern.size() && pattern[p] == L'^';
  if (negated) ++p;
  bool matched = false;
  for (bool first = true;; first = false) {
    if (p >= pattern.size()) return std::nullopt;
    if (pattern[p] == L']' && !first) break;
    wchar_t lo = pattern[p++];
    wchar_t hi = lo;
    if (p + 1 < pattern.size() && pattern[p] == L'-' && pattern[p + 1] != L']') {
      hi = pattern[p + 1];
      p += 2;
    }
    if (lo <= c && c <= hi) matched = true;
  }
  ++p;  // the "]"
  return matched != negated;
}

// The whole name against the whole pattern; nullopt when the pattern is malformed.
std::optional<bool> matchName(std::wstring_view pattern, std::wstring_view name) {
  size_t p = 0, n = 0;
  size_t starP = std::wstring_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == L'*') {
      starP = ++p;
      starN = n;
      continue;
    }
    if (p < pattern.size() && pattern[p] == L'?') {
      ++p;
      ++n;
      continue;
    }
    if (p < pattern.size() && pattern[p] == L'[') {
      size_t q = p + 1;
      std::optional<bool> in = matchClass(pattern, q, name[n]);
      if (!in) return std::nullopt;
      if (*in) {
        p = q;
        ++n;
        continue;
      }
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
      continue;
    }
    if (starP == std::wstring_view::npos) return false;
    p = starP;  // let the last "*" take one more character
    n = ++starN;
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

// A malformed class anywhere in the pattern is refused even where no name reaches it.
bool wellFormed(std::wstring_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != L'[') continue;
    size_t p = i + 1;
    if (!matchClass(pattern, p, L'\0')) return false;
    i = p - 1;
  }
  return true;
}

bool exists(const std::string& path) {
  return ::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return isSeparator(dir.back()) || (dir.size() == 2 && dir[1] == ':') ? dir + name
                                                                       : dir + "\\" + name;
}

// The names in `dir` that match `pattern`, appended as paths to `out`.
void matchIn(const std::string& dir, std::wstring_view pattern, std::vector<std::string>& out) {
  WIN32_FIND_DATAW found{};
  std::string all = joinPath(dir.empty() ? "." : dir, "*");
  HANDLE search = ::FindFirstFileExW(widen(all).c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;  // a missing or unreadable folder matches nothing
  do {
    std::wstring_view name(found.cFileName);
    if (name == L"." || name == L"..") continue;
    if (matchName(pattern, name).value_or(false)) out.push_back(joinPath(dir, narrow(name)));
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

std::vector<std::string> glob(const std::string& pattern) {
  size_t split = pattern.size();
  while (split > 0 && !isSeparator(pattern[split - 1])) --split;
  std::string dir = pattern.substr(0, split);
  const std::string file = pattern.substr(split);
  if (!hasMeta(file)) {
    if (!hasMeta(dir)) return exists(pattern) ? std::vector<std::string>{pattern}
                                              : std::vector<std::string>{};
  }
  // The folder part without its last separator, unless that is a root ("C:\", "\").
  std::string parent = dir;
  if (parent.size() > 1 && isSeparator(parent.back()) &&
      !(parent.size() == 3 && parent[1] == ':')) {
    parent.pop_back();
  }
  std::vector<std::string> dirs;
  if (hasMeta(parent)) {
    dirs = glob(parent);
  } else {
    dirs.push_back(parent);
  }
  std::vector<std::string> out;
  const std::wstring filePattern = widen(file);
  for (const std::string& d : dirs) {
    if (!hasMeta(file)) {
      std::string candidate = joinPath(d, file);
      if (exists(candidate)) out.push_back(candidate);
      continue;
    }
    matchIn(d, filePattern, out);
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> osGlob(const std::string& pattern) {
  if (!wellFormed(widen(pattern))) return Error::New("syntax error in pattern");
  std::vector<std::string> paths = glob(pattern);
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace wdl::os
