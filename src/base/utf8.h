// UTF-8 decoding with the platform's rules: every byte of a malformed sequence (overlong forms,
// surrogates, values above U+10FFFF, truncated sequences) decodes on its own to U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wdl::utf8 {

constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;

struct Decoded {
  char32_t rune;  // kRuneError for a malformed byte
  size_t width;   // bytes consumed: 1..4, 0 only for empty input
};

// The first rune of s. A malformed byte gives {kRuneError, 1}; an encoded U+FFFD gives width 3.
Decoded decode(std::string_view s);

// Appends r in UTF-8; surrogates and values above kMaxRune are written as U+FFFD.
void append(std::string& out, char32_t r);

// Number of runes in s (each malformed byte counts as one).
size_t runeCount(std::string_view s);

// True for letters, marks, numbers, punctuation, symbols and the ASCII space: the runes a quoted
// string may hold unescaped.
bool isPrint(char32_t r);

}  // namespace wdl::utf8
