#include "core/version.h"

#include <sstream>

// A build may name its own text (the end-to-end tests' second agent does); else the checkout's.
#ifndef WDL_VERSION_TEXT
#include "core/version_text.h"
#endif

namespace wdl::core {

const std::string& versionText() {
#ifdef WDL_VERSION_TEXT
  static const std::string text = WDL_VERSION_TEXT;
#else
  static const std::string text;
#endif
  static const std::string resolved = text.empty() ? "wendrel dev version - manually built" : text;
  return resolved;
}

std::string shortVersion(const std::string& versionText) {
  // Split at single spaces, as the version's own writer separates its words.
  size_t start = versionText.find(' ');
  if (start == std::string::npos) return "";
  size_t end = versionText.find(' ', start + 1);
  // For "Wendrel 1.2 - ..." start is 7 and end is 11, so three characters are taken; without a
  // second space the rest of the text is returned.
  return versionText.substr(start + 1,
                            end == std::string::npos ? std::string::npos : end - start - 1);
}

}  // namespace wdl::core
