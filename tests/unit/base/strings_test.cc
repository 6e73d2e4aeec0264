#include "base/strings.h"

#include <gtest/gtest.h>

#include "base/proxy_password.h"

namespace wdl {
namespace {

TEST(ReplaceAllTest, Cases) {
  const struct {
    const char *text, *what, *with, *want;
  } cases[] = {
      {"a-b-c", "-", "+", "a+b+c"},
      {"aaa", "a", "aa", "aaaaaa"},  // replaced text is not scanned again
      {"abab", "ab", "", ""},
      {"text", "", "x", "text"},
      {"secret and secret", "secret", "...", "... and ..."},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    replaceAll(text, c.what, c.with);
    EXPECT_EQ(text, c.want) << c.text << " / " << c.what;
  }
}

TEST(AsciiCaseTest, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(lowerAscii("Content-TYPE: Text/HTML; Charset=UTF-8"),
            "content-type: text/html; charset=utf-8");
  // Bytes outside A-Z stay, whatever the locale: "É" in UTF-8, and the bytes next to the letters.
  EXPECT_EQ(lowerAscii("\xC3\x89t\xC3\xA9 @[`{"), "\xC3\x89t\xC3\xA9 @[`{");
  const struct {
    const char *a, *b;
    bool equal, prefix;
  } cases[] = {
      {"Transfer-Encoding", "transfer-encoding", true, true},
      {"LOCATION", "Location", true, true},
      {"Location", "Locations", false, false},
      {"Locations", "Location", false, true},
      {"\xC3\x89", "\xC3\xA9", false, false},  // "É" and "é": not ASCII letters
      {"[", "{", false, false},                // 0x5B and 0x7B differ by the case bit only
      {"", "", true, true},
      {"x", "", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalFoldAscii(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(hasPrefixFoldAscii(c.a, c.b), c.prefix) << c.a << " / " << c.b;
  }
}

TEST(HexDigitValueTest, Cases) {
  const struct {
    char c;
    int want;
  } cases[] = {
      // The digits, then their neighbours, other ASCII and bytes above 0x7F (0xB0 is '0' | 0x80).
      {'0', 0},  {'9', 9},     {'a', 10},    {'f', 15},    {'A', 10},    {'F', 15},    {'/', -1},
      {':', -1}, {'@', -1},    {'G', -1},    {'`', -1},    {'g', -1},    {'\0', -1},   {' ', -1},
      {'x', -1}, {'\x80', -1}, {'\xB0', -1}, {'\xC1', -1}, {'\xE6', -1}, {'\xFF', -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexDigitValue(c.c), c.want) << "byte " << int(static_cast<unsigned char>(c.c));
  }
}

TEST(ReplacePasswordTest, HidesOnlyThePassword) {
  EXPECT_EQ(replacePassword("http://u:p@proxy:3128"), "http://u:...@proxy:3128");
  EXPECT_EQ(replacePassword("u:p@proxy:3128"), "u:...@proxy:3128");
  EXPECT_EQ(replacePassword("proxy:3128"), "proxy:3128");
}

}  // namespace
}  // namespace wdl
