// Small string edits shared by the subsystems.
#pragma once

#include <string>
#include <string_view>

namespace wdl {

// Replaces every occurrence of `what` in text with `with`, left to right, never rescanning
// replaced text. An empty `what` changes nothing.
void replaceAll(std::string& text, std::string_view what, std::string_view with);

// ASCII case: only the letters A-Z and a-z change or fold, whatever the process's locale, so
// other bytes (UTF-8 among them) stay as they are. Header names, schemes, media types and the
// agent's own keywords compare this way.
constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
std::string lowerAscii(std::string_view text);
// a and b are the same but for the case of ASCII letters.
bool equalFoldAscii(std::string_view a, std::string_view b);
// text begins with prefix but for the case of ASCII letters.
bool hasPrefixFoldAscii(std::string_view text, std::string_view prefix);

// The value of one hexadecimal digit (0-9, a-f, A-F), or -1 for any other byte.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace wdl
