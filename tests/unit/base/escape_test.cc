/*
 * Tests the URL escapers and the decoder against fixed examples, with a round trip for query
 * strings and a long input for the appending form.
 */
#include "base/escape.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

namespace wdl {
namespace {

TEST(EscapeTest, QueryEscape) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"a+b/c?d=e&f#g", "a%2Bb%2Fc%3Fd%3De%26f%23g"},
      {"$,:;@!*'()%", "%24%2C%3A%3B%40%21%2A%27%28%29%25"},
      {"é\x01\xff", "%C3%A9%01%FF"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(queryEscape(in), want) << in;
    Result<std::string> back = queryUnescape(want);
    ASSERT_TRUE(back.ok()) << want;
    EXPECT_EQ(*back, in);
  }
}

// Every byte, and an input long enough to cross the escaper's internal blocks, appended after
// existing text.
TEST(EscapeTest, AppendQueryEscapedEveryByteAndLongInput) {
  // States the rule separately from the code under test: letters, digits and four marks stay, a
  // space becomes a plus, and the rest becomes a percent sign with two uppercase hex digits.
  auto expected = [](unsigned char c) -> std::string {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') return std::string(1, c);
    if (c == ' ') return "+";
    // Room for the percent sign, two digits and the terminating null.
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    return buf;
  };
  std::string input, want = "prefix=";
  for (int round = 0; round < 300; ++round) {  // 76800 bytes
    for (int c = 0; c < 256; ++c) {
      input.push_back(static_cast<char>(c));
      want += expected(static_cast<unsigned char>(c));
    }
  }
  std::string out = "prefix=";
  appendQueryEscaped(out, input);
  EXPECT_EQ(out, want);
  appendQueryEscaped(out, "");
  EXPECT_EQ(out, want);
}

TEST(EscapeTest, PathEscape) {
  // Unlike in a query, a space becomes %20 and $&+:=@ stay as they are, while / ; , and ? are
  // still escaped.
  EXPECT_EQ(pathEscape("a b/c;d,e?f$g&h+i:j=k@l~m"), "a%20b%2Fc%3Bd%2Ce%3Ff$g&h+i:j=k@l~m");
  EXPECT_EQ(pathEscape("!*'()%é"), "%21%2A%27%28%29%25%C3%A9");
}

TEST(EscapeTest, QueryUnescape) {
  // Lowercase hex is accepted too. A bare plus decodes to a space, and %2B to a real plus.
  Result<std::string> r = queryUnescape("a+b%2fc%C3%A9%2B");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "a b/cé+");
  // The error quotes at most three characters from the first bad percent sign: "x%4g%41" reports
  // "%4g" and "abc%4" only "%4".
  const std::pair<std::string, std::string> bad[] = {
      {"%zz", R"(invalid URL escape "%zz")"},
      {"abc%4", R"(invalid URL escape "%4")"},
      {"%", R"(invalid URL escape "%")"},
      {"x%4g%41", R"(invalid URL escape "%4g")"},
  };
  for (const auto& [in, want] : bad) {
    Result<std::string> e = queryUnescape(in);
    ASSERT_FALSE(e.ok()) << in;
    EXPECT_EQ(e.error().message(), want);
  }
}

}  // namespace
}  // namespace wdl
