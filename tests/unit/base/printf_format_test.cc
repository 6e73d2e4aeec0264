#include "base/printf_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/time_zone.h"

namespace app {
struct Rec {
  std::string a;
  int b;
};
wdl::printf_format::Value toFormatValue(const Rec& r) {
  return wdl::printf_format::Value::Struct("main.Rec", {{"A", r.a}, {"B", r.b}});
}
}  // namespace app

namespace wdl::printf_format {
namespace {

using V = std::vector<Value>;

struct Case {
  const char* format;
  V args;
  const char* want;
};

void runTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(formatValues(c.format, c.args), c.want) << "format: " << c.format;
  }
}

TEST(PrintfFormatTest, IntegersAndFlags) {
  runTable({
      {"%d", {42}, "42"},
      {"%v", {-7}, "-7"},
      {"%5d|%-5d|%05d", {42, 42, 42}, "   42|42   |00042"},
      {"%+d % d %+05d", {5, 5, 3}, "+5  5 +0003"},
      {"%-4d|", {-1}, "-1  |"},
      {"%05d", {-42}, "-0042"},
      {"%x %X %#x %#X", {255, 255, 255, 255}, "ff FF 0xff 0XFF"},
      {"%x", {-255}, "-ff"},
      {"%o %#o %b %#b", {8, 8, 5, 5}, "10 010 101 0b101"},
      {"%.3d|%.0d|%3.0d|", {7, 0, 0}, "007||   |"},
      {"%08.3d", {5}, "     005"},
      {"%#08x", {255}, "0x000000ff"},
      {"%d", {std::numeric_limits<int64_t>::min()}, "-9223372036854775808"},
      {"%x %d", {std::numeric_limits<uint64_t>::max(), uint8_t{200}}, "ffffffffffffffff 200"},
      {"%c%c", {0x4E16, 'A'}, "世A"},
      {"%c", {0x110000}, "\xEF\xBF\xBD"},
      {"%q %q %q %q", {'a', 10, 39, 0x263A}, "'a' '\\n' '\\'' '☺'"},
      {"%U %#U", {0x1F600, 'x'}, "U+1F600 U+0078 'x'"},
      {"%#v %#v %v", {5, 5u, 5u}, "5 0x5 5"},
      {"%T %T %T", {1, "s", 1.5}, "int string float64"},
  });
}

TEST(PrintfFormatTest, StringsBoolsAndPadding) {
  runTable({
      {"%s|%v", {"abc", "abc"}, "abc|abc"},
      {"%5s|%-5s|%.2s|%05s", {"ab", "ab", "abc", "ab"}, "   ab|ab   |ab|000ab"},
      {"%5s|%.1s", {"é", "世界"}, "    é|世"},
      {"%x|% x|%#x|%# x|%X", {"hi", "hi", "hi", "hi", "\xff"}, "6869|68 69|0x6869|0x68 0x69|FF"},
      {"%6x|%-6x|", {"hi", "hi"}, "  6869|6869  |"},
      {"%t %v %5t", {true, false, true}, "true false  true"},
      {"100%%", {}, "100%"},
      {"%5%", {}, "%"},
      {"%#v", {"a\"b"}, "\"a\\\"b\""},
  });
}

TEST(PrintfFormatTest, QuoteEscapes) {
  runTable({
      {"%q", {"a\"b\\c\n\t\r"}, R"("a\"b\\c\n\t\r")"},
      {"%q", {"\a\b\f\v"}, R"("\a\b\f\v")"},
      {"%q", {"\x01\x7f"}, R"("\x01\x7f")"},
      {"%q",
       {"a\xff"
        "b"},
       R"("a\xffb")"},
      {"%q", {"\xe2\x82"}, R"("\xe2\x82")"},
      {"%q", {"é世😀"}, "\"é世😀\""},
      {"%q", {"\u00a0\u00ad\u200b\u2028\ufeff"}, R"("\u00a0\u00ad\u200b\u2028\ufeff")"},
      {"%q", {"\U000E0001"}, R"("\U000e0001")"},
      {"%q", {"\ufffd"}, "\"\ufffd\""},
      {"%+q", {"é😀"}, R"("\u00e9\U0001f600")"},
      {"%#q|%#q", {"a\"b", "a`b"}, "`a\"b`|\"a`b\""},
      {"%.2q", {"abc"}, "\"ab\""},
      {"%q", {std::vector<std::string>{"a", "b c"}}, R"(["a" "b c"])"},
  });
  EXPECT_EQ(quote("x\ny"), R"("x\ny")");
}

TEST(PrintfFormatTest, FloatDefaultForm) {
  runTable({
      {"%v", {1e6}, "1e+06"},
      {"%v", {1234567.0}, "1.234567e+06"},
      {"%v", {123456.0}, "123456"},
      {"%v", {0.25}, "0.25"},
      {"%v", {0.00005}, "5e-05"},
      {"%v", {0.0001}, "0.0001"},
      {"%v", {12345678.0}, "1.2345678e+07"},
      {"%v", {100.0}, "100"},
      {"%v", {3.0}, "3"},
      {"%v", {0.0}, "0"},
      {"%v", {-0.0}, "-0"},
      {"%v", {-1.5}, "-1.5"},
      {"%v", {1e21}, "1e+21"},
      {"%v", {1e-7}, "1e-07"},
      {"%v", {1e100}, "1e+100"},
      {"%v", {0.1 + 0.2}, "0.30000000000000004"},
      {"%v", {0.1f}, "0.1"},
      {"%v %v %v", {NAN, INFINITY, -INFINITY}, "NaN +Inf -Inf"},
      {"%g %g %G", {1e6, 100000.0, 1e-10}, "1e+06 100000 1E-10"},
      {"%#v", {1.0}, "1"},
      {"%v", {std::vector<double>{1e6, 0.5}}, "[1e+06 0.5]"},
  });
  const std::pair<double, const char*> shortest[] = {
      {1e6, "1e+06"},     {1234567.0, "1.234567e+06"},   {123456.0, "123456"}, {0.25, "0.25"},
      {0.00005, "5e-05"}, {12345678.0, "1.2345678e+07"}, {654321.0, "654321"}, {20.0, "20"},
  };
  for (const auto& [d, want] : shortest) EXPECT_EQ(formatG(d), want);
}

TEST(PrintfFormatTest, FloatPrecisionAndFlags) {
  runTable({
      {"%f|%.2f|%.0f|%.0f", {3.14159, 3.14159, 2.5, 3.5}, "3.141590|3.14|2|4"},
      {"%.1f|%.1f", {0.05, 2.25}, "0.1|2.2"},
      {"%8.3f|%-8.2f|%08.3f", {3.14159, 3.14159, -3.14159}, "   3.142|3.14    |-003.142"},
      {"%+.1f|% .1f|%+.1f", {2.0, 2.0, -2.0}, "+2.0| 2.0|-2.0"},
      {"%.2f", {1e20}, "100000000000000000000.00"},
      {"%#.0f|%#g|%#.3g", {3.0, 1.0, 2.0}, "3.|1.00000|2.00"},
      {"%e|%E|%.2e|%.0e",
       {1234.5678, 1234.5678, 0.0, 15.0},
       "1.234568e+03|1.234568E+03|0.00e+00|2e+01"},
      {"%.3g|%.3g|%.3g|%.0g", {1234.0, 1.0, 100.0, 0.5}, "1.23e+03|1|100|0.5"},
      {"%5.1f|%05.1f|%-6v|", {INFINITY, INFINITY, NAN}, " +Inf| +Inf|NaN   |"},
      {"%6.2f%%", {12.345}, " 12.35%"},
      {"%d|%s", {1.5, 2.0}, "%!d(float64=1.5)|%!s(float64=2)"},
  });
}

TEST(PrintfFormatTest, WrongVerbsAndArgumentCounts) {
  runTable({
      {"%d", {"x"}, "%!d(string=x)"},
      {"%s", {5}, "%!s(int=5)"},
      {"%d", {true}, "%!d(bool=true)"},
      {"%z", {1}, "%!z(int=1)"},
      {"%d %d", {1}, "1 %!d(MISSING)"},
      {"%s", {}, "%!s(MISSING)"},
      {"%d", {1, "a"}, "1%!(EXTRA string=a)"},
      {"x", {1, "a", nullptr}, "x%!(EXTRA int=1, string=a, <nil>)"},
      {"abc%", {}, "abc%!(NOVERB)"},
      {"%v|%d", {nullptr, nullptr}, "<nil>|%!d(<nil>)"},
      {"%d", {std::vector<std::string>{"a"}}, "[%!d(string=a)]"},
      {"%*d|%-*d|%.*f", {5, 42, 4, 7, 2, 3.14159}, "   42|7   |3.14"},
      {"%*d", {"x", 1}, "%!(BADWIDTH)1"},
      {"%[2]d %[1]d", {1, 2}, "2 1"},
      {"%[3]d|%[]d|%[x", {1}, "%!d(BADINDEX)|%!d(BADINDEX)|%!x(BADINDEX)"},
      {"%[2]*[1]d|%-[1]*.[2]*[3]f|", {2, 5, 1.5}, "    2|1.50000|"},
  });
}

TEST(PrintfFormatTest, CompositeDefaultForms) {
  Value rec = Value::Struct("main.T", {{"Name", "a"}, {"Other", "b"}});
  Value mixed = Value::Struct("main.T", {{"Name", "a"}, {"Other", 1}});
  std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  std::map<std::string, std::vector<int>> nested{{"k", {1, 2}}};
  std::vector<app::Rec> recs{{"x", 1}};
  runTable({
      {"%v", {std::vector<std::string>{"a", "b", "c"}}, "[a b c]"},
      {"%v|%v", {std::vector<int>{}, std::map<int, int>{}}, "[]|map[]"},
      {"%v", {m}, "map[a:1 b:2]"},
      {"%v", {std::map<int, std::string>{{10, "x"}, {9, "y"}}}, "map[9:y 10:x]"},
      {"%v|%+v|%#v", {rec, rec, rec}, "{a b}|{Name:a Other:b}|main.T{Name:\"a\", Other:\"b\"}"},
      {"%#v", {mixed}, "main.T{Name:\"a\", Other:1}"},
      {"%v|%+v|%#v",
       {Value::Pointer(rec), Value::Pointer(rec), Value::Pointer(rec)},
       "&{a b}|&{Name:a Other:b}|&main.T{Name:\"a\", Other:\"b\"}"},
      {"%#v", {std::vector<std::string>{"a", "b"}}, "[]string{\"a\", \"b\"}"},
      {"%#v", {m}, "map[string]int{\"a\":1, \"b\":2}"},
      {"%v|%#v", {nested, nested}, "map[k:[1 2]]|map[string][]int{\"k\":[]int{1, 2}}"},
      {"%v|%+v|%#v", {recs, recs, recs}, "[{x 1}]|[{A:x B:1}]|[]main.Rec{main.Rec{A:\"x\", B:1}}"},
      {"%s", {toValue(app::Rec{"x", 1})}, "{x %!s(int=1)}"},
      {"%x", {std::vector<int>{10, 255}}, "[a ff]"},
      {"%3d", {std::vector<int>{1, 2}}, "[  1   2]"},
      {"%v|%v", {std::optional<int>(), std::optional<int>(3)}, "<nil>|3"},
      {"%+v", {Value::Struct("main.S", {{"M", m}, {"P", nullptr}})}, "{M:map[a:1 b:2] P:<nil>}"},
  });
}

TEST(PrintfFormatTest, BytesErrorsAndStringers) {
  Error boom = Error::New("boom");
  Value bytes = Value::Bytes("hi");
  Value stamp = Value::Stringer("2023-11-14", "time.Time");
  runTable({
      {"%s|%v|%x|%q|%#v",
       {bytes, bytes, bytes, bytes, bytes},
       "hi|[104 105]|6869|\"hi\"|[]byte{0x68, 0x69}"},
      {"%v|%s|%q|%+v", {boom, boom, boom, boom}, "boom|boom|\"boom\"|boom"},
      {"%#v", {boom}, "&errors.errorString{s:\"boom\"}"},
      {"%d", {boom}, "&{%!d(string=boom)}"},
      {"%v|%d", {Error(), Error()}, "<nil>|%!d(<nil>)"},
      {"%v", {std::vector<Error>{boom, Error()}}, "[boom <nil>]"},
      {"%v|%s|%12v|%d",
       {stamp, stamp, stamp, stamp},
       "2023-11-14|2023-11-14|  2023-11-14|%!d(time.Time=2023-11-14)"},
  });
}

TEST(PrintfFormatTest, DecodedJsonPrintsAsInterfaceValues) {
  Json doc = Json::parse(R"({"b":"x","a":1,"c":[1,"y",null,true],"d":{},"e":1700000000})");
  runTable({
      {"%v", {doc}, "map[a:1 b:x c:[1 y <nil> true] d:map[] e:1.7e+09]"},
      {"%#v", {Json::parse(R"({"b":"x","a":1})")}, "map[string]interface {}{\"a\":1, \"b\":\"x\"}"},
      {"%#v",
       {Json::parse("[1,null,[]]")},
       "[]interface {}{1, interface {}(nil), []interface {}{}}"},
      {"%d|%v|%s", {Json(1), Json(nullptr), Json("t")}, "%!d(float64=1)|<nil>|t"},
      {"%+v", {OrderedJson::parse(R"({"z":1,"a":2})")}, "map[a:2 z:1]"},
  });
}

TEST(PrintfFormatTest, SprintfTakesRecordsThroughToFormatValue) {
  EXPECT_EQ(sprintf("rec=%+v n=%d", app::Rec{"x", 2}, 3), "rec={A:x B:2} n=3");
  EXPECT_EQ(sprintf("%s: %s", std::string("a"), std::string_view("b")), "a: b");
}

class TimeStringTest : public ::testing::Test {
 protected:
  static void useZone(const char* tz) { wdl::testing::ScopedTimeZone::use(tz); }
  wdl::testing::ScopedTimeZone zone_;
};

TEST_F(TimeStringTest, LocalZoneWithTrimmedFraction) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  std::chrono::system_clock::time_point t(seconds(1'700'000'000));
  useZone("JST-9");
  EXPECT_EQ(timeString(t), "2023-11-15 07:13:20 +0900 JST");
  EXPECT_EQ(timeString(t + milliseconds(500)), "2023-11-15 07:13:20.5 +0900 JST");
  EXPECT_EQ(timeString(t + nanoseconds(120)), "2023-11-15 07:13:20.00000012 +0900 JST");
  useZone("UTC0");
  EXPECT_EQ(timeString(t), "2023-11-14 22:13:20 +0000 UTC");
  useZone("<-0330>3:30");
  EXPECT_EQ(timeString(t), "2023-11-14 18:43:20 -0330 -0330");
}

}  // namespace
}  // namespace wdl::printf_format

namespace wdl::printf_format {
namespace {

// Every short directive, well-formed or not, formats without reading outside its input.
TEST(PrintfFormatTest, MalformedDirectivesNeverBreakTheFormatter) {
  const std::string alphabet = "%#+- 0*.[]129vdsqxgfcUTé";
  const std::vector<Value> args = {1, "s", 1.5, nullptr, std::vector<int>{1}};
  std::vector<std::string> formats = {""};
  for (int len = 0; len < 3; ++len) {
    std::vector<std::string> longer;
    for (const std::string& f : formats) {
      for (char c : alphabet) longer.push_back(f + c);
    }
    formats.insert(formats.end(), longer.begin(), longer.end());
  }
  size_t total = 0;
  for (const std::string& f : formats) total += formatValues("%" + f, args).size();
  EXPECT_GT(total, 0u);
  EXPECT_EQ(formatValues("%99999999d|%d", {1, 2}), "%!(NOVERB)%!(EXTRA int=1, int=2)");
  EXPECT_EQ(formatValues("%.99999999f", {1.0}), "%!(NOVERB)%!(EXTRA float64=1)");
}

}  // namespace
}  // namespace wdl::printf_format
