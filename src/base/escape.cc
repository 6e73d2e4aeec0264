/*
 * Percent-encodes bytes for URLs and decodes them again. Query escaping looks each byte up in a
 * table built at compile time, path escaping tests each byte as it goes, and both decoders share
 * one loop that differs only in the meaning of '+'. The work is done on bytes, not characters, so
 * a UTF-8 character of two bytes becomes two %XX groups.
 */
#include "base/escape.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/printf_format.h"
#include "base/strings.h"

namespace wdl {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Plain range tests instead of isalnum, so the locale has no say and bytes from 0x80 up are
// refused.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

bool keptInPathSegment(unsigned char c) {
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      return true;
    default:
      return isUnreserved(c);
  }
}

// Needs an unsigned byte: a negative char would shift to a negative index. '/' is 0x2F, which
// gives "%2F".
void appendPercent(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 15]);
}

// Per byte: its escaped form padded to 4 bytes, and that form's length. Escaping then writes 4
// bytes and advances by the length, without a branch per byte.
struct EscapeTable {
  std::array<std::array<char, 4>, 256> form{};
  std::array<uint8_t, 256> length{};
};

// Spells out the unreserved set again because isUnreserved is not constexpr and cannot run here. A
// change to one set must be made in both.
constexpr EscapeTable kQueryTable = [] {
  constexpr char kHex[] = "0123456789ABCDEF";
  EscapeTable t{};
  for (int c = 0; c < 256; ++c) {
    bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
    if (kept) {
      t.form[c] = {static_cast<char>(c), 0, 0, 0};
      t.length[c] = 1;
    } else if (c == ' ') {
      t.form[c] = {'+', 0, 0, 0};
      t.length[c] = 1;
    } else {
      t.form[c] = {'%', kHex[c >> 4], kHex[c & 15], 0};
      t.length[c] = 3;
    }
  }
  return t;
}();

}  // namespace

void appendQueryEscaped(std::string& out, std::string_view s) {
  // Blocks keep the worst-case (3x, plus the 4-byte store's overhang) resize small and in cache.
  constexpr size_t kBlock = 16 * 1024;
  while (!s.empty()) {
    std::string_view block = s.substr(0, std::min(kBlock, s.size()));
    s.remove_prefix(block.size());
    size_t start = out.size();
    // The extra byte is for the last memcpy, which stores 4 bytes even for a form of 3: a lone '/'
    // needs room for 4. The resize may move the storage, so s must not view out.
    out.resize(start + 3 * block.size() + 1);
    char* p = out.data() + start;
    for (char ch : block) {
      auto c = static_cast<unsigned char>(ch);
      std::memcpy(p, kQueryTable.form[c].data(), 4);
      p += kQueryTable.length[c];
    }
    // Drops the unused room so the next block starts right behind: "a b" takes 10 bytes, then
    // shrinks to the 3 of "a+b".
    out.resize(p - out.data());
  }
}

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendQueryEscaped(out, s);
  return out;
}

std::string pathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keptInPathSegment(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

namespace {
Result<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the text: for "%4" the size is 2, so i + 2 is out of range and
      // the escape fails.
      int hi = i + 2 < s.size() ? hexDigitValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexDigitValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        // The bad escape itself, at most three bytes, as the error shows it.
        return Error::New(printf_format::sprintf("invalid URL escape %q", s.substr(i, 3)));
      }
      out.push_back(static_cast<char>(hi << 4 | lo));
      // Together with the loop's own step this passes the whole escape, so a decoded '%' is not
      // decoded again: "%2541" gives "%41".
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Result<std::string> queryUnescape(std::string_view s) { return unescape(s, true); }
Result<std::string> pathUnescape(std::string_view s) { return unescape(s, false); }

}  // namespace wdl
