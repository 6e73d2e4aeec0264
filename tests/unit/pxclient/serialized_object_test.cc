/*
 * Checks how ParseObject turns serialized JSON, an object with json_class and a positional data
 * array, into C++ records. Small record types declare their fields through serializedClassOf, and
 * the tests feed them JSON that fits, nearly fits or does not fit. Failures come in two forms: a
 * returned message that names the class and the problem, or a caught failure that returns
 * errParsePanic and puts the details in the log. Single values go through decode, which wraps them
 * in a one-field record; nested records and wrappers are tested with Outer and Inner.
 */
#include "pxclient/serialized_object.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace wdl::pxclient {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// A record of one field, to try each field rule on its own.
template <class T>
struct One {
  T V{};
};
// The parameter carries only the type, so an overload can be chosen without building a record. The
// names given here are the ones that error messages show, as in One[0=V].
template <class T>
constexpr auto serializedClassOf(std::type_identity<One<T>>) {
  return serializedClass<One<T>>("One", serializedField("V", &One<T>::V));
}

struct Inner {
  std::string Name;
  std::vector<std::string> Words;
};
// Fields are bound by their order here, not by a key: Name reads data[0] and Words reads data[1].
constexpr auto serializedClassOf(std::type_identity<Inner>) {
  return serializedClass<Inner>("Inner", serializedField("Name", &Inner::Name),
                                serializedField("Words", &Inner::Words));
}

// Positions 0 and 2 stored, 1 read past.
struct Outer {
  std::string Name;
  std::optional<Inner> Ref;
  std::vector<Inner> List;
};
// Name, Ref and List take positions 0, 2 and 3, while the skipped entry takes position 1. The
// skipped one still counts, so data needs at least four elements.
constexpr auto serializedClassOf(std::type_identity<Outer>) {
  return serializedClass<Outer>("Outer", serializedField("Name", &Outer::Name),
                                serializedSkipped("secret"), serializedField("Ref", &Outer::Ref),
                                serializedField("List", &Outer::List));
}

// Wraps the value in an array of its own, so a list under test stays one field: ["a"] becomes data
// [["a"]] and lands whole in position 0.
Json one(Json value) { return {{"json_class", "Pallix::One"}, {"data", Json::array({value})}}; }

template <class T>
struct Decoded {
  Error err;
  T value{};
};

// Parses the text as the only field of a One<T> and hands back both the error and the field. The
// value means something only when err is empty, so tests of bad input look at err alone.
template <class T>
Decoded<T> decode(const std::string& valueText) {
  One<T> record;
  Error err = ParseObject(one(Json::parse(valueText)), record);
  return {err, record.V};
}

// Keeps the log lines of the failure paths out of the test output.
class Quiet : public ::testing::Test {
 protected:
  // Tests that read the log open a second LogCapture of their own. The aliases below share this
  // fixture and only give each group its own suite name.
  testing::LogCapture quiet_;
};
using SerializedObjectNumbers = Quiet;
using SerializedObjectCollections = Quiet;
using SerializedObjectMismatch = Quiet;
using SerializedObjectStructure = Quiet;
using SerializedObjectCaughtFailure = Quiet;

// ---- numbers ----

struct NumberCase {
  const char* json;
  int64_t want;  // ignored when panics
  bool panics;
};

// Adds 0.5 and then cuts toward zero: 2.4 becomes 2.9 and gives 2, 2.5 becomes 3.0 and gives 3,
// -1.7 becomes -1.2 and gives -1. Negative whole numbers therefore move up by one, so -2 becomes
// -1.5 and gives -1. The two int64 limits need integer handling, because a double cannot hold
// INT64_MAX or INT64_MIN + 1. Results outside the range are caught failures, not clamped values.
TEST_F(SerializedObjectNumbers, SignedSixtyFourBitRoundsHalfUpThenTruncates) {
  const NumberCase cases[] = {
      {"3.6", 4, false},
      {"3.4", 3, false},
      {"2.5", 3, false},
      {"2.4", 2, false},
      {"-1.7", -1, false},
      {"-0.2", 0, false},
      {"7", 7, false},
      {"-1", 0, false},  // (-1 + 0.5) truncated toward zero
      {"-2", -1, false},
      {"9223372036854775807", INT64_MAX, false},
      {"-9223372036854775808", INT64_MIN + 1, false},
      {"9223372036854775808", 0, true},
      {"1e300", 0, true},
      {"-1e300", 0, true},
      {"9.3e18", 0, true},
  };
  for (const auto& c : cases) {
    auto got = decode<int64_t>(c.json);
    if (c.panics) {
      EXPECT_TRUE(got.err.Is(errParsePanic)) << c.json << ": " << got.err.message();
    } else {
      EXPECT_FALSE(got.err) << c.json << ": " << got.err.message();
      EXPECT_EQ(got.value, c.want) << c.json;
    }
  }
}

// No half is added for these types, unlike int64_t: 3.9 gives 3 and -3.9 gives -3. The range
// applies to the truncated value, so 255.9 fits a uint8_t while 256 does not, and -0.5 becomes 0
// while -1.5 becomes -1 and fails.
TEST_F(SerializedObjectNumbers, UnsignedAndNarrowIntegersTruncate) {
  EXPECT_EQ(decode<uint64_t>("3.9").value, 3u);
  EXPECT_EQ(decode<uint64_t>("-0.5").value, 0u);
  EXPECT_EQ(decode<uint64_t>("18446744073709551615").value, UINT64_MAX);  // exact, not via double
  EXPECT_EQ(decode<int32_t>("-3.9").value, -3);
  EXPECT_EQ(decode<uint8_t>("255.9").value, 255);
  EXPECT_FLOAT_EQ(decode<float>("0.25").value, 0.25f);
  EXPECT_DOUBLE_EQ(decode<double>("-2.75").value, -2.75);
  // The last value is 2^64 as a double, one more than UINT64_MAX.
  for (const char* bad : {"-1", "1e300", "-1.5", "1.8446744073709552e19"}) {
    EXPECT_TRUE(decode<uint64_t>(bad).err.Is(errParsePanic)) << bad;
  }
  // 3e9 lies above the int32_t maximum of 2147483647.
  EXPECT_TRUE(decode<int32_t>("3e9").err.Is(errParsePanic));
  EXPECT_TRUE(decode<uint8_t>("256").err.Is(errParsePanic));
  EXPECT_TRUE(decode<float>("1e300").err.Is(errParsePanic));
}

// JSON text cannot spell NaN or infinity, so these values go to ParseObject directly instead of
// through decode. A range check written as two comparisons can let NaN through, since comparisons
// with NaN are false. Signed, unsigned and time fields are each tried.
TEST_F(SerializedObjectNumbers, NonFiniteValuesAreCaughtFailures) {
  // Not produced by the JSON reader, but a value built in code may hold them.
  for (double d : {std::nan(""), HUGE_VAL}) {
    One<int64_t> i;
    EXPECT_TRUE(ParseObject(one(Json(d)), i).Is(errParsePanic));
    One<uint32_t> u;
    EXPECT_TRUE(ParseObject(one(Json(d)), u).Is(errParsePanic));
    One<SerializedTime> t;
    EXPECT_TRUE(ParseObject(one(Json(d)), t).Is(errParsePanic));
  }
}

// Numbers below 1, negative ones included, and null leave the time unset without an error; 1 is
// the smallest value tested that sets it. A number too large for a time point is a caught failure.
TEST_F(SerializedObjectNumbers, TimeIsSecondsSinceEpochAndUnsetBelowOne) {
  EXPECT_FALSE(decode<SerializedTime>("0").value.has_value());
  EXPECT_FALSE(decode<SerializedTime>("0.5").value.has_value());
  EXPECT_FALSE(decode<SerializedTime>("-3").value.has_value());
  EXPECT_FALSE(decode<SerializedTime>("null").value.has_value());
  // A quarter is a power of two, so the double holds this number exactly and the result can be
  // compared for equality.
  EXPECT_EQ(decode<SerializedTime>("1700000000.25").value,
            system_clock::time_point(seconds(1700000000) + milliseconds(250)));
  EXPECT_EQ(decode<SerializedTime>("1").value, system_clock::time_point(seconds(1)));
  EXPECT_TRUE(decode<SerializedTime>("1e300").err.Is(errParsePanic));
  EXPECT_EQ(decode<SerializedTime>("\"2024\"").err.message(),
            "One[0=V] should be time.Time (struct) but is string");
}

// ---- lists and maps ----

TEST_F(SerializedObjectCollections, ScalarListsConvertElementsAndNullsBecomeEmpty) {
  // A lone int64_t field would turn 1.9 into 2, because 1.9 + 0.5 is cut to 2; inside a list the
  // same number gives 1. A null element becomes the type's empty value and keeps its place.
  EXPECT_EQ(decode<std::vector<int64_t>>("[1.9, null, -2.9]").value,
            (std::vector<int64_t>{1, 0, -2}));  // elements truncate, they do not round
  EXPECT_EQ(decode<std::vector<std::string>>(R"(["a", null])").value,
            (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(decode<std::vector<bool>>("[true, null]").value, (std::vector<bool>{true, false}));
  // A list with an element of the wrong type is a caught failure, whereas a field that is no list
  // at all gets a message naming both types.
  EXPECT_TRUE(decode<std::vector<std::string>>("[1]").err.Is(errParsePanic));
  EXPECT_TRUE(decode<std::vector<int64_t>>(R"(["a"])").err.Is(errParsePanic));
  EXPECT_TRUE(decode<std::vector<std::string>>("[[]]").err.Is(errParsePanic));
}

// Map values are converted by the rules for list elements, so 2.7 gives 2. A value of another JSON
// type yields a message with the type found, but some bad values end as caught failures instead,
// and the cases below pin down which.
TEST_F(SerializedObjectCollections, MapsConvertValuesOrSayWhichTypeWasFound) {
  using Flags = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ(decode<Flags>(R"({"k": ["a", "b"]})").value, (Flags{{"k", {"a", "b"}}}));
  EXPECT_EQ(decode<Flags>("{}").value, Flags{});
  EXPECT_EQ((decode<std::map<std::string, int64_t>>(R"({"a": 2.7})").value),
            (std::map<std::string, int64_t>{{"a", 2}}));
  EXPECT_EQ((decode<std::map<std::string, std::string>>(R"({"a": "x"})").value),
            (std::map<std::string, std::string>{{"a", "x"}}));

  struct Case {
    const char* json;
    const char* message;  // nullptr: a caught failure
  };
  // A null inside a map's list fails, although a plain list of strings turns null into an empty
  // string. A null in place of the list is a caught failure as well, while a string or an object
  // there is reported by type.
  const Case flagCases[] = {
      {R"({"k": [1]})", nullptr},
      {R"({"k": [null]})", nullptr},
      {R"({"k": null})", nullptr},
      {R"({"k": "a"})", "One[0=V] should be map of []string but got map of string"},
      {R"({"k": {}})", "One[0=V] should be map of []string but got map of map[string]interface {}"},
      {R"(["k"])", "One[0=V] should be map[string][]string (map) but is []interface {}"},
  };
  for (const auto& c : flagCases) {
    Error err = decode<Flags>(c.json).err;
    if (c.message == nullptr) {
      EXPECT_TRUE(err.Is(errParsePanic)) << c.json << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), c.message) << c.json;
    }
  }
  EXPECT_EQ((decode<std::map<std::string, std::string>>(R"({"a": 1})").err.message()),
            "One[0=V] should be map of string but got map of float64");
  EXPECT_EQ((decode<std::map<std::string, int64_t>>(R"({"a": true})").err.message()),
            "One[0=V] should be map of int64 but got map of bool");
}

// With Json as the value type nothing is converted: null stays null instead of becoming an empty
// value, and nested lists and objects are kept whole. A plain Json field behaves the same way.
TEST_F(SerializedObjectCollections, MapOfAnyValueKeepsTheObjectUnchanged) {
  auto got = decode<std::map<std::string, Json>>(R"({"a": null, "b": [1, {"c": "d"}]})");
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.value.at("a"), Json());
  EXPECT_EQ(got.value.at("b"), Json::parse(R"([1, {"c": "d"}])"));
  EXPECT_EQ(decode<Json>(R"({"x": [true]})").value, Json::parse(R"({"x": [true]})"));
}

// JSON keys are strings, and a key such as "1" is not converted to int64. The whole field is
// refused; the returned message and the log both name the two map types.
TEST_F(SerializedObjectCollections, MapWithOtherKeyTypeLogsBothMapTypes) {
  testing::LogCapture log;
  EXPECT_EQ((decode<std::map<int64_t, std::string>>(R"({"1": "a"})").err.message()),
            "One[0=V] should be map[int64]string (map) but is map[string]interface {}");
  EXPECT_TRUE(log.contains("value: map[string]interface {}\n")) << log.text();
  EXPECT_TRUE(log.contains("target: map[int64]string\n")) << log.text();
}

// ---- type mismatches ----

TEST_F(SerializedObjectMismatch, MessageNamesRecordPositionFieldTypeKindAndValueType) {
  struct Case {
    Error err;
    const char* message;
  };
  // Each decode runs while this table is built, so the loop only compares texts.
  const Case cases[] = {
      {decode<int64_t>(R"("x")").err, "One[0=V] should be int64 (int64) but is string"},
      {decode<uint64_t>("true").err, "One[0=V] should be uint64 (uint64) but is bool"},
      {decode<std::string>("5").err, "One[0=V] should be string (string) but is float64"},
      {decode<bool>(R"("true")").err, "One[0=V] should be bool (bool) but is string"},
      {decode<std::vector<std::string>>(R"("a")").err,
       "One[0=V] should be []string (slice) but is string"},
      {decode<std::optional<Inner>>("[]").err,
       "One[0=V] should be *Inner (ptr) but is []interface {}"},
      {decode<std::vector<Inner>>("{}").err,
       "One[0=V] should be []*Inner (slice) but is map[string]interface {}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.message);
}

TEST_F(SerializedObjectMismatch, LogsValueAndFieldTypesFirst) {
  testing::LogCapture log;
  (void)decode<int64_t>(R"("x")");
  EXPECT_TRUE(log.contains(R"(vType: "string"; vKind:"string")")) << log.text();
  EXPECT_TRUE(log.contains(R"(fType: "int64"; fKind:"int64")")) << log.text();
}

// ---- object structure ----

Json outer(Json data) { return {{"json_class", "Pallix::Outer"}, {"data", std::move(data)}}; }
Json inner(const std::string& name) {
  return {{"json_class", "Pallix::Inner"}, {"data", {name, {"w"}}}};
}

// A bundle or policy that is present but not an object is reported as missing. A null data differs
// from an absent one: the first is "not an array", the second "data missing". The class name is
// checked before the length, since Pallix::Other with an empty data array is reported for its name
// and not for too few elements.
TEST_F(SerializedObjectStructure, ErrorsBeforeTheFields) {
  struct Case {
    Json json;
    const char* message;
  };
  const Case cases[] = {
      {Json::array(), "json for Outer is not a hash with string keys"},
      {"text", "json for Outer is not a hash with string keys"},
      {{{"bundle", "x"}}, "json for Outer is not a serialized object (bundle missing)"},
      {{{"bundle", {{"policy", 1}}}}, "json for Outer is not a serialized object (policy missing)"},
      {{{"data", Json::array()}}, "json for Outer is not a serialized object (json_class missing)"},
      {{{"json_class", "Pallix::Outer"}},
       "json for Outer is not a serialized object (data missing)"},
      {{{"json_class", "Pallix::Outer"}, {"data", nullptr}},
       "data portion of serialized Outer is not an array"},
      {{{"json_class", "Pallix::Other"}, {"data", Json::array()}},
       "expected Pallix::Outer not Pallix::Other"},
      {{{"json_class", 12}, {"data", Json::array()}}, "expected Pallix::Outer not 12"},
      {{{"json_class", nullptr}, {"data", Json::array()}}, "expected Pallix::Outer not <nil>"},
      {outer({"n", 1, nullptr}), "too few elements for Outer: got 3 need 4"},
  };
  // Each case gets a fresh Outer, so no case can depend on fields filled by the one before.
  for (const auto& c : cases) {
    Outer record;
    EXPECT_EQ(ParseObject(c.json, record).message(), c.message) << c.json.dump();
  }
}

// The five data elements meet four declared positions: the object at position 1 is passed over,
// and "extra" at position 4 is ignored without an error. The records at 2 and 3 are parsed by the
// same rules as the outer one.
TEST_F(SerializedObjectStructure, FillsFieldsByPositionSkippingAndIgnoringExtras) {
  Json data = {"top", {{"any", {1, 2}}}, inner("ref"), {inner("a"), inner("b")}, "extra"};
  Outer record;
  ASSERT_FALSE(ParseObject(outer(data), record));
  EXPECT_EQ(record.Name, "top");
  ASSERT_TRUE(record.Ref.has_value());
  EXPECT_EQ(record.Ref->Name, "ref");
  EXPECT_EQ(record.Ref->Words, std::vector<std::string>{"w"});
  ASSERT_EQ(record.List.size(), 2u);
  EXPECT_EQ(record.List[1].Name, "b");
}

// Both wrappers are optional. The outer object sits directly in a bundle, the inner one in a
// policy inside a bundle. The "x" key beside the bundle does no harm.
TEST_F(SerializedObjectStructure, UnwrapsBundleThenPolicyAtEveryLevel) {
  Json wrappedInner = {{"bundle", {{"policy", inner("deep")}}}};
  Json wrapped = {{"bundle", outer({"top", nullptr, wrappedInner, Json::array()})}, {"x", 1}};
  Outer record;
  ASSERT_FALSE(ParseObject(wrapped, record));
  EXPECT_EQ(record.Name, "top");
  EXPECT_EQ(record.Ref->Name, "deep");
}

// An error from a nested record gains no prefix from the outer one: the 5 in List is reported as
// bad json for Inner, without Outer or the position 3. In that input the null Ref is accepted,
// since parsing goes on to List.
TEST_F(SerializedObjectStructure, NestedErrorsComeBackUnchanged) {
  Outer record;
  Error err = ParseObject(outer({"n", nullptr, nullptr, {inner("a"), 5}}), record);
  EXPECT_EQ(err.message(), "json for Inner is not a hash with string keys");
  Outer record2;
  // Position 0 holds a number, so Name fails before Words is looked at.
  err = ParseObject(outer({"n", nullptr, {{"json_class", "Pallix::Inner"}, {"data", {1, {}}}}, {}}),
                    record2);
  EXPECT_EQ(err.message(), "Inner[0=Name] should be string (string) but is float64");
}

// ---- caught failures ----

TEST_F(SerializedObjectCaughtFailure, InnermostCallLogsOnceAndOuterCallsPassItOn) {
  testing::LogCapture log;
  Json badInner = {{"json_class", "Pallix::Inner"}, {"data", {"hunter2", {7}}}};
  Outer record;
  Error err = ParseObject(outer({"n", "server-secret", badInner, {}}), record);
  EXPECT_TRUE(err.Is(errParsePanic));
  EXPECT_EQ(err.message(), "panic while parsing json");
  EXPECT_EQ(log.count("Panic while parsing "), 1u) << log.text();
  EXPECT_TRUE(
      log.contains("Panic while parsing Inner with 2 fields due to value of type float64 "
                   "cannot be converted to string (json="))
      << log.text();
  // The logged JSON still shows the class name, which tells which record failed.
  EXPECT_TRUE(log.contains("Pallix::Inner")) << log.text();
  EXPECT_TRUE(log.contains("Panic backtrace: ")) << log.text();
  // Runlists carry secrets: string values are not written to the log.
  EXPECT_FALSE(log.contains("hunter2")) << log.text();
}

// The first word is the number 0, so parsing fails at once, while the whole list still belongs to
// the JSON to be logged.
TEST_F(SerializedObjectCaughtFailure, LoggedJsonIsCutShort) {
  testing::LogCapture log;
  Json words = Json::array();
  for (int i = 0; i < 100000; ++i) words.push_back(i % 2 ? Json("w") : Json(i));
  Inner record;
  Error err = ParseObject(Json{{"json_class", "Pallix::Inner"}, {"data", {"n", words}}}, record);
  EXPECT_TRUE(err.Is(errParsePanic));
  // Written out in full, the list would take more than 400,000 characters. The limit leaves room
  // for the backtrace, which is logged too.
  EXPECT_LT(log.text().size(), 20000u);
}

// A string prints without the quotes that JSON text would have, whole numbers print without a
// decimal point, and 1e21 prints with a signed exponent.
TEST(SerializedObjectValueText, ScalarsPrintPlainly) {
  EXPECT_EQ(serializedValueText("Pallix::X"), "Pallix::X");
  EXPECT_EQ(serializedValueText(Json(1.5)), "1.5");
  EXPECT_EQ(serializedValueText(Json(1e21)), "1e+21");
  EXPECT_EQ(serializedValueText(Json(false)), "false");
  EXPECT_EQ(serializedValueText(Json(-3)), "-3");
}

}  // namespace
}  // namespace wdl::pxclient
