#include "exec/script_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/recording_audit_entry.h"

namespace wdl::exec {
namespace {

using ::testing::UnorderedElementsAre;

// An empty value is kept as a parameter and not treated as missing.
TEST(ScriptParameters, ScrivletParametersAreCopied) {
  StringMap params = {{"A", "1"}, {"B", ""}};
  EXPECT_EQ(createScriptParameters(params), params);
}

TEST(ScriptParameters, RecipeAttributesAreFlattened) {
  testing::LogCapture log;
  std::map<std::string, Json> attributes = {
      {"text", "v"},
      {"list", Json::array({"a", "b"})},
      {"empty", Json::array()},
      {"pallix", Json::object({{"x", 1}})},
      {"number", 3},
      {"flag", true},
      {"map", Json::object({{"k", "v"}})},
      {"mixed", Json::array({"a", 1})},
      {"absent", nullptr},
  };
  EXPECT_EQ(createScriptParameters(attributes),
            (StringMap{{"text", "v"}, {"list", "a,b"}, {"empty", ""}}));
  for (const char* name : {"number", "flag", "map", "mixed", "absent"})
    EXPECT_EQ(log.count(printf_format::sprintf(
                  "    Ignoring %s: value is not a string or array of strings", std::string(name))),
              1u)
        << name;
  EXPECT_FALSE(log.contains("pallix"));
}

TEST(ScriptParameters, SensitiveInputsShowOnlyTheirCredentialReference) {
  testing::LogCapture log;
  testing::RecordingEntry ae("run");
  StringMap params = {
      {"PLAIN", "hello"}, {"CRED", "s3cret"}, {"TEXT", "hunter2"}, {"UNKNOWN", "x"}};
  // The sensitive flag counts wherever it stands in the list, as TEXT shows, and "unready" alone
  // hides nothing, as PLAIN shows.
  InputFlagMap flags = {{"CRED", {"sensitive"}},
                        {"TEXT", {"unready", "sensitive"}},
                        {"UNKNOWN", {"sensitive"}},
                        {"PLAIN", {"unready"}}};
  // Only a "cred:" reference may be shown for a sensitive input. The raw form of TEXT contains the
  // secret itself, and UNKNOWN has no raw form, so both fall back to the hidden text.
  StringMap raw = {{"CRED", "cred:DB_PASSWORD"}, {"TEXT", "text:hunter2"}};
  logScriptParameters(params, flags, ae, raw);
  EXPECT_EQ(ae.text(),
            "*PX>     CRED = cred:DB_PASSWORD\n"
            "*PX>     PLAIN = 'hello'\n"
            "*PX>     TEXT = <value hidden>\n"
            "*PX>     UNKNOWN = <value hidden>\n");
  // The log receives the same lines as the audit entry, without the "*PX>" prefix.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "    CRED = cred:DB_PASSWORD", "    PLAIN = 'hello'",
                             "    TEXT = <value hidden>", "    UNKNOWN = <value hidden>"}));
  EXPECT_FALSE(log.contains("s3cret") || log.contains("hunter2"));
}

// Each case adds one stronger source for X, and the strongest must win. The last case shows that
// names are case-sensitive: a special "x" leaves the input "X" alone.
TEST(ScriptEnv, SpecialOverInputsOverExtraOverBase) {
  struct Case {
    StringMap base, extra, params, special;
    std::string expected;  // the value of X
  } cases[] = {
      {{{"X", "base"}}, {}, {}, {}, "base"},
      {{{"X", "base"}}, {{"X", "extra"}}, {}, {}, "extra"},
      {{{"X", "base"}}, {{"X", "extra"}}, {{"X", "input"}}, {}, "input"},
      {{{"X", "base"}}, {{"X", "extra"}}, {{"X", "input"}}, {{"X", "special"}}, "special"},
      {{}, {}, {{"X", "input"}}, {{"x", "other name"}}, "input"},
  };
  for (const Case& c : cases) {
    auto env = createScriptEnv(c.base, c.extra, c.params, c.special);
    EXPECT_THAT(env, ::testing::Contains("X=" + c.expected));
    // A stronger source must replace the weaker entry. With two X entries, the value a script sees
    // would depend on which one its runtime picks.
    EXPECT_EQ(std::count_if(env.begin(), env.end(),
                            [](const std::string& e) { return e.rfind("X=", 0) == 0; }),
              1);
  }
  // The value may itself contain '=', since the name ends at the first one.
  EXPECT_THAT(createScriptEnv({{"PATH", "/bin"}, {"A", "a=b"}}, {}, {}, {}),
              UnorderedElementsAre("PATH=/bin", "A=a=b"));
  EXPECT_TRUE(createScriptEnv({}, {}, {}, {}).empty());
}

TEST(ReadPayload, JsonPayloadOrRawBody) {
  // The content type has to match as a whole: with "; charset=utf-8" added, the body is returned
  // raw. A missing payload, one that is not a string and a document that is not an object give the
  // same error.
  struct Case {
    std::string contentType, body, value, error;
  } cases[] = {
      {"application/json", R"({"payload":"v1"})", "v1", ""},
      {"text/plain", R"({"payload":"v1"})", R"({"payload":"v1"})", ""},
      {"", "raw body", "raw body", ""},
      {"application/json; charset=utf-8", R"({"payload":"v1"})", R"({"payload":"v1"})", ""},
      {"application/json", R"({"other":"v1"})", "", "payload parameter missing"},
      {"application/json", R"({"payload":3})", "", "payload parameter missing"},
      {"application/json", R"(["payload"])", "", "payload parameter missing"},
  };
  for (const Case& c : cases) {
    StringReader body(c.body);
    auto value = readPayload(c.contentType, body);
    if (c.error.empty()) {
      ASSERT_TRUE(value.ok()) << c.body;
      EXPECT_EQ(*value, c.value);
    } else {
      EXPECT_EQ(value.error().message(), c.error) << c.body;
    }
  }
  StringReader bad("{not json");
  EXPECT_FALSE(readPayload("application/json", bad).ok());
  // The body is ten bytes over the limit of 1048576. The excess is cut off and the call still
  // succeeds.
  StringReader big(std::string(1048576 + 10, 'x'));
  EXPECT_EQ(readPayload("text/plain", big)->size(), 1048576u);
}

}  // namespace
}  // namespace wdl::exec
