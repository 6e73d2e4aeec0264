#include "exec/spool_names.h"

#include <string_view>
#include <vector>

#include "base/printf_format.h"
#include "base/strings.h"

namespace wdl::exec {
namespace {

// Windows opens a device for these names in every folder, whatever follows the first dot and
// whatever blanks precede it ("nul .txt" is NUL too). The digits include ¹ ² ³, which it also
// reads as ports.
bool isWindowsDevice(std::string_view part) {
  std::string_view stem = part.substr(0, part.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (equalFoldAscii(stem, device)) return true;
  for (std::string_view port : {"COM", "LPT"}) {
    if (stem.size() < 4 || !equalFoldAscii(stem.substr(0, 3), port)) continue;
    std::string_view digit = stem.substr(3);
    if ((digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" ||
        digit == "\xC2\xB2" || digit == "\xC2\xB3")
      return true;
  }
  return false;
}

bool windowsRefuses(std::string_view part) {
  return part.find(':') != std::string_view::npos || part.back() == '.' || part.back() == ' ' ||
         isWindowsDevice(part);
}

bool isAbsolute(std::string_view name, NameRules rules) {
  if (name[0] == '/') return true;
  if (rules == NameRules::Posix) return false;
  const bool driveLetter = lowerAscii(name[0]) >= 'a' && lowerAscii(name[0]) <= 'z';
  return name[0] == '\\' || (name.size() >= 2 && driveLetter && name[1] == ':');
}

// The parts of `name` with "." and ".." resolved; nullopt when it is empty, absolute, holds a NUL
// or a part the rules refuse, or climbs above its start.
std::optional<std::vector<std::string>> relativeParts(std::string_view name, NameRules rules) {
  if (name.empty() || name.find('\0') != std::string_view::npos || isAbsolute(name, rules))
    return std::nullopt;
  const std::string_view separators = rules == NameRules::Windows ? "/\\" : "/";
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of(separators, start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    if (rules == NameRules::Windows && windowsRefuses(part)) return std::nullopt;
    parts.emplace_back(part);
  }
  return parts;
}

}  // namespace

Error checkPlainName(const std::string& what, const std::string& name, NameRules rules) {
  std::optional<std::vector<std::string>> parts = relativeParts(name, rules);
  if (!parts || parts->size() != 1 || (*parts)[0] != name || name.find('\\') != std::string::npos)
    return Error::New(printf_format::sprintf("Refusing %s %q: not a plain file name", what, name));
  return Error();
}

std::optional<std::string> joinInside(const std::string& dir, const std::string& name,
                                      NameRules rules) {
  std::optional<std::vector<std::string>> parts = relativeParts(name, rules);
  if (!parts || parts->empty()) return std::nullopt;
  std::string path = dir;
  for (const std::string& part : *parts) path += "/" + part;
  return path;
}

}  // namespace wdl::exec
