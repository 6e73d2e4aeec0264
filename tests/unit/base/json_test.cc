/*
 * Fixes the exact text that marshalJson produces and what parseJson and parseOrderedJson accept,
 * repair or reject. Tables pair inputs with expected output for escapes, numbers and malformed
 * text. Parse failures come back as Result errors, including those for excessive nesting. The last
 * test damages one document in many ways and feeds whatever still parses back into marshalJson.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace wdl {
namespace {

TEST(JsonTest, MarshalEscapesLikeThePlatform) {
  const std::pair<std::string, std::string> cases[] = {
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\b\f\x01\x1f\0", 5), R"("\u0008\u000c\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"\u2028x\u2029", R"("\u2028x\u2029")"},
      {"é€😀", "\"é€😀\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(marshalJson(Json(in)), want) << in;
}

TEST(JsonTest, MarshalNumbers) {
  // Whole doubles lose their fraction. The cases place the switch to exponents between 1e20 and
  // 1e21 for large values, and between 0.000001 and 1e-7 for small ones. NaN has no JSON form and
  // becomes null.
  const std::pair<Json, std::string> cases[] = {
      {Json(1700000000), "1700000000"},
      {Json(-3), "-3"},
      {Json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Json(3.0), "3"},
      {Json(2.5), "2.5"},
      {Json(0.1), "0.1"},
      {Json(-0.0), "-0"},
      {Json(1e20), "100000000000000000000"},
      {Json(123456789.0), "123456789"},
      {Json(1e21), "1e+21"},
      {Json(1.5e300), "1.5e+300"},
      {Json(0.000001), "0.000001"},
      {Json(1e-7), "1e-7"},
      {Json(1.5e-10), "1.5e-10"},
      {Json(-2.5e-100), "-2.5e-100"},
      {Json(NAN), "null"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(marshalJson(in), want);
}

TEST(JsonTest, MarshalIsCompactWithSortedOrInsertionOrder) {
  Json sorted = Json::parse(R"({"b": [1, 2.5, true, null], "a": {"y": "", "x": {}}, "c": []})");
  EXPECT_EQ(marshalJson(sorted), R"({"a":{"x":{},"y":""},"b":[1,2.5,true,null],"c":[]})");
  OrderedJson ordered;
  ordered["z"] = 1;
  ordered["a"] = "<";
  EXPECT_EQ(marshalJson(ordered), R"({"z":1,"a":"\u003c"})");
  // Binary values are written as base64 strings: three bytes make exactly four characters, with no
  // padding.
  Json bytes = Json::binary({'h', 'i', '!'});
  EXPECT_EQ(marshalJson(bytes), R"("aGkh")");
}

TEST(JsonTest, ParseRoundTrip) {
  Result<Json> j = parseJson(R"({"state":1,"script_extra_env":{"A":"<b>"}})");
  ASSERT_TRUE(j.ok()) << j.error().message();
  EXPECT_EQ((*j)["script_extra_env"]["A"], "<b>");
  // The output differs from the input on purpose: Json sorts its keys, so state moves to the end,
  // and the angle brackets are escaped again.
  EXPECT_EQ(marshalJson(*j), R"({"script_extra_env":{"A":"\u003cb\u003e"},"state":1})");
  Result<OrderedJson> o = parseOrderedJson(R"({"z":1,"a":2})");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(marshalJson(*o), R"({"z":1,"a":2})");
}

TEST(JsonTest, ParseErrorsAreValuesWithReadableText) {
  // Covers empty input, an unclosed object, a trailing comma, a missing colon, a second value
  // after the first, a cut-off literal and an unclosed string.
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "1 2", "nul", "\"abc"}) {
    Result<Json> j = parseJson(bad);
    ASSERT_FALSE(j.ok()) << bad;
    EXPECT_NE(j.error().message(), "") << bad;
    // The JSON library starts its exception texts with this tag; callers should see the message
    // without it.
    EXPECT_EQ(j.error().message().find("[json.exception"), std::string::npos);
    EXPECT_FALSE(parseOrderedJson(bad).ok()) << bad;
  }
  EXPECT_NE(parseJson("{").error().message().find("parse error"), std::string::npos);
}

TEST(JsonTest, NestingIsBounded) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parseJson(nested(512)).ok());
  Result<Json> deep = parseJson(nested(513));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "cannot parse JSON: nesting deeper than 512 levels");
  // These inputs are unclosed as well as deep, so the exact limit is pinned by the balanced 512
  // and 513 cases above.
  EXPECT_FALSE(parseJson(std::string(1'000'000, '[')).ok());
  EXPECT_FALSE(parseOrderedJson(std::string(1'000'000, '{')).ok());
  // Brackets inside strings are text, not nesting.
  Result<Json> text = parseJson("[\"" + std::string(2000, '[') + "\\\"\"]");
  ASSERT_TRUE(text.ok()) << text.error().message();
  // The 2000 brackets plus the escaped quote, which counts as one character once decoded.
  EXPECT_EQ((*text)[0].get<std::string>().size(), 2001u);
}

TEST(JsonTest, ParseReplacesMalformedTextLikeThePlatform) {
  // A lone surrogate escape becomes one U+FFFD and the text after it survives; a high surrogate
  // followed by a valid pair loses only itself. In the case with a doubled backslash, the
  // backslash is itself escaped, so ud800 stays plain text.
  const std::pair<std::string, std::string> cases[] = {
      {"[\"a\xff"
       "b\"]",
       "a\xEF\xBF\xBD"
       "b"},
      {R"(["\ud800x"])", "\xEF\xBF\xBDx"},
      {R"(["\udc00"])", "\xEF\xBF\xBD"},
      {R"(["\ud800\ud83d\ude00"])", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"(["\\ud800"])", "\\ud800"},
      {R"(["é\u00e9"])", "éé"},
  };
  for (const auto& [in, want] : cases) {
    Result<Json> j = parseJson(in);
    ASSERT_TRUE(j.ok()) << in << ": " << j.error().message();
    EXPECT_EQ((*j)[0].get<std::string>(), want) << in;
  }
  // Replacement applies to text inside strings; a stray byte after the document is still an error.
  EXPECT_FALSE(parseJson("[1]\xff").ok());
}

}  // namespace
}  // namespace wdl

namespace wdl {
namespace {

// Truncated and corrupted documents give a value or an error, never a crash.
TEST(JsonTest, DamagedDocumentsNeverBreakTheParser) {
  const std::string seed =
      R"({"a":[1,-2.5e3,true,null,{"b":"x\"\\\u00e9\ud83d\ude00"}],"c":{"d":[[],{}]}})";
  const char replacements[] = {'\0', '"', '\\', '[', '{', ']', '}', ',', ':', 'u', '\xff', '\xed'};
  int parsed = 0;
  // cut runs up to and including the full size, so the last round parses the undamaged seed.
  // Shorter prefixes lack the closing brace and add 0.
  for (size_t cut = 0; cut <= seed.size(); ++cut) parsed += parseJson(seed.substr(0, cut)).ok();
  for (size_t pos = 0; pos < seed.size(); ++pos) {
    for (char r : replacements) {
      std::string damaged = seed;
      damaged[pos] = r;
      Result<Json> j = parseJson(damaged);
      if (j.ok()) {
        // A damaged document that still parses must also survive being written out again.
        ++parsed;
        (void)marshalJson(*j);
      }
      (void)parseOrderedJson(damaged);
    }
  }
  EXPECT_GT(parsed, 0);
}

}  // namespace
}  // namespace wdl
