#include "audit/form_escape.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace wdl::audit {

namespace {

// Per byte: its escaped form padded to 4 bytes, and that form's length. Escaping then writes 4
// bytes and advances by the length, without a branch per byte.
struct EscapeTable {
  std::array<std::array<char, 4>, 256> form{};
  std::array<uint8_t, 256> length{};
};

constexpr EscapeTable kTable = [] {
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

void appendFormEscaped(std::string& out, std::string_view s) {
  // Blocks keep the worst-case (3x, plus the 4-byte store's overhang) resize small and in cache.
  constexpr size_t kBlock = 16 * 1024;
  while (!s.empty()) {
    std::string_view block = s.substr(0, std::min(kBlock, s.size()));
    s.remove_prefix(block.size());
    size_t start = out.size();
    out.resize(start + 3 * block.size() + 1);
    char* p = out.data() + start;
    for (char ch : block) {
      auto c = static_cast<unsigned char>(ch);
      std::memcpy(p, kTable.form[c].data(), 4);
      p += kTable.length[c];
    }
    out.resize(p - out.data());
  }
}

}  // namespace wdl::audit
