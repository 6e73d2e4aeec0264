/*
 * Checks how a bundle in positional JSON becomes typed records, and what the records' own methods
 * answer. Small builders produce a complete valid bundle; tests pass it to parseExecutableBundle
 * as it is, wrapped, reparsed from text, or with one position changed by an entry of a case table.
 * Decoding ends in one of three ways: a bundle, an error with an exact message, or a caught
 * failure recognised by errParsePanic. The last tests build records by hand and need no JSON.
 */
#include "exec/executable_bundle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace wdl::exec {
namespace {

// Records in these tests have this shape: a class name and a data array in which the position, not
// a key, identifies the field.
Json serialized(const std::string& cls, Json data) {
  return {{"json_class", "Pallix::" + cls}, {"data", std::move(data)}};
}

Json policyJson(Json name, Json thread, Json period) {
  return serialized("RunlistPolicy", {std::move(name), std::move(thread), std::move(period)});
}

Json scrivletJson(const std::string& name, Json inputFlags = Json::object()) {
  Json attachment = serialized("ScrivletAttachment", {"https://d/1", "f.txt", "e1", "tok", "dg"});
  return serialized("ScrivletInstantiation", {name,
                                              "Write-Output hi",
                                              {{"A", "1"}},
                                              {attachment},
                                              "pkg1 pkg2",
                                              17,
                                              true,
                                              {{"user", "secret"}},
                                              std::move(inputFlags),
                                              "v3"});
}

Json recipeJson(const std::string& name, bool ready, Json inputFlags = Json::object()) {
  return serialized("RecipeInstantiation",
                    {name, {{"a", {{"b", 1}}}}, 9.6, ready, Json::object(), std::move(inputFlags)});
}

Json cookbookSequenceJson() {
  Json cookbook = serialized("Cookbook", {"id?q=1", "sha", "cb"});
  return serialized("CookbookSequence",
                    {{"p"}, {serialized("CookbookPosition", {"0", cookbook})}, "hash"});
}

// The nine positions of a bundle; the skipped ones hold objects.
Json bundleData() {
  // Decoded positions are 0 executables, 2 audit id, 4 cookbooks, 5 depona servers and 7 runlist
  // policy; 1, 3, 6 and 8 are the skipped ones. The cases address these by index, so an insertion
  // here shifts their meaning.
  return {{scrivletJson("s1"), recipeJson("cb::r", false)},
          {{"repo", 1}},
          42,
          {{"x", true}},
          {cookbookSequenceJson()},
          {"depona-a", "depona-b"},
          {{"dev", Json::array()}},
          policyJson("deploy", "main", 5),
          {{"secret", "s"}}};
}

Json bundleJson(Json data = bundleData()) {
  return serialized("ExecutableBundle", std::move(data));
}

class BundleDecode : public ::testing::Test {
 protected:
  testing::LogCapture log_;
};

TEST_F(BundleDecode, FillsEveryRecordByPosition) {
  auto bundle = parseExecutableBundle(bundleJson());
  ASSERT_TRUE(bundle.ok()) << bundle.error().message();
  const ExecutableBundle& b = *bundle;
  ASSERT_EQ(b.Executables.size(), 2u);
  const ScrivletInstantiation& s = *b.Executables[0].Scrivlet;
  // An executable holds either a Scrivlet or a Recipe, chosen by json_class; the other optional
  // stays empty.
  EXPECT_FALSE(b.Executables[0].Recipe.has_value());
  EXPECT_EQ(s.Name, "s1");
  EXPECT_EQ(s.Text, "Write-Output hi");
  EXPECT_EQ(s.Parameters, (std::map<std::string, std::string>{{"A", "1"}}));
  ASSERT_EQ(s.Attachments.size(), 1u);
  EXPECT_EQ(s.Attachments[0].Url, "https://d/1");
  EXPECT_EQ(s.Attachments[0].FileName, "f.txt");
  EXPECT_EQ(s.Attachments[0].Etag, "e1");
  EXPECT_EQ(s.Attachments[0].Token, "tok");
  EXPECT_EQ(s.Attachments[0].Digest, "dg");
  EXPECT_EQ(s.Packages, "pkg1 pkg2");
  EXPECT_EQ(s.Id, 17);
  EXPECT_TRUE(s.Ready);
  EXPECT_EQ(s.DisplayVersion, "v3");

  const RecipeInstantiation& r = *b.Executables[1].Recipe;
  EXPECT_FALSE(b.Executables[1].Scrivlet.has_value());
  EXPECT_EQ(r.Name, "cb::r");
  EXPECT_EQ(r.Attributes.at("a"), Json::parse(R"({"b": 1})"));
  EXPECT_EQ(r.Id, 10);  // 9.6 rounds
  EXPECT_FALSE(r.Ready);

  EXPECT_EQ(b.AuditId, 42u);
  ASSERT_EQ(b.Cookbooks.size(), 1u);
  EXPECT_EQ(b.Cookbooks[0].Paths, std::vector<std::string>{"p"});
  EXPECT_EQ(b.Cookbooks[0].Hash, "hash");
  ASSERT_EQ(b.Cookbooks[0].Positions.size(), 1u);
  EXPECT_EQ(b.Cookbooks[0].Positions[0].Position, "0");
  EXPECT_EQ(b.Cookbooks[0].Positions[0].Cookbook->AuthToken, "id?q=1");
  EXPECT_EQ(b.Cookbooks[0].Positions[0].Cookbook->SHA, "sha");
  EXPECT_EQ(b.Cookbooks[0].Positions[0].Cookbook->Name, "cb");
  EXPECT_EQ(b.DeponaServers, (std::vector<std::string>{"depona-a", "depona-b"}));
  ASSERT_TRUE(b.RunlistPolicy.has_value());
  EXPECT_EQ(b.RunlistPolicy->Name, "deploy");
  EXPECT_EQ(b.RunlistPolicy->Thread, "main");
  EXPECT_EQ(b.RunlistPolicy->AuditPeriod, 5);

  EXPECT_TRUE(log_.contains("Audit id for bundle is 42\n")) << log_.text();
  EXPECT_TRUE(log_.contains("Depona servers are [depona-a depona-b]\n")) << log_.text();
}

TEST_F(BundleDecode, WrappedBundleDecodesLikeTheBareOne) {
  auto bare = parseExecutableBundle(bundleJson());
  // "bundle" and "policy" are both accepted as wrappers, also one inside the other, and a sibling
  // key such as "other" is ignored.
  for (Json wrapped : {Json{{"bundle", bundleJson()}}, Json{{"policy", bundleJson()}},
                       Json{{"bundle", {{"policy", bundleJson()}}}, {"other", 1}}}) {
    auto got = parseExecutableBundle(wrapped);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->AuditId, bare->AuditId);
    EXPECT_EQ(got->Executables.size(), bare->Executables.size());
    EXPECT_EQ(got->RunlistPolicy->Thread, "main");
  }
}

TEST_F(BundleDecode, ParsesFromText) {
  auto json = parseJson(bundleJson().dump());
  ASSERT_TRUE(json.ok());
  auto bundle = parseExecutableBundle(*json);
  ASSERT_TRUE(bundle.ok()) << bundle.error().message();
  EXPECT_EQ(bundle->Executables[0].Name(), "s1");
}

// One change to the bundle's data, and what decoding then gives.
struct Case {
  const char* name;
  // A plain function pointer, which works because the lambdas in the table capture nothing. Each
  // edits the data array in place.
  void (*edit)(Json& data);
  const char* error;  // nullptr: decodes; "panic": a caught failure
  // Called without a null test when error is nullptr, so an entry that decodes must supply it.
  void (*check)(const ExecutableBundle& b);
};

const Case kCases[] = {
    {"policy period 3.6 rounds up", [](Json& d) { d[7] = policyJson("n", "t", 3.6); }, nullptr,
     [](const ExecutableBundle& b) { EXPECT_EQ(b.RunlistPolicy->AuditPeriod, 4); }},
    {"policy period 3.4 rounds down", [](Json& d) { d[7] = policyJson("n", "t", 3.4); }, nullptr,
     [](const ExecutableBundle& b) { EXPECT_EQ(b.RunlistPolicy->AuditPeriod, 3); }},
    {"policy period -1.7 goes toward zero", [](Json& d) { d[7] = policyJson("n", "t", -1.7); },
     nullptr, [](const ExecutableBundle& b) { EXPECT_EQ(b.RunlistPolicy->AuditPeriod, -1); }},
    {"eight elements", [](Json& d) { d.erase(8); },
     "too few elements for ExecutableBundle: got 8 need 9", nullptr},
    {"ten elements",
     [](Json& d) {
       // Nine is a minimum: a tenth element is ignored, while eight are refused.
       d.push_back({{"ignored", 1}});
     },
     nullptr, [](const ExecutableBundle& b) { EXPECT_EQ(b.AuditId, 42u); }},
    {"null policy", [](Json& d) { d[7] = nullptr; }, nullptr,
     [](const ExecutableBundle& b) { EXPECT_FALSE(b.RunlistPolicy.has_value()); }},
    {"null inside depona servers",
     [](Json& d) {
       // A null in a string list becomes an empty string and keeps its place, so the list still
       // has three entries.
       d[5] = {"a", nullptr, "c"};
     },
     nullptr,
     [](const ExecutableBundle& b) {
       EXPECT_EQ(b.DeponaServers, (std::vector<std::string>{"a", "", "c"}));
     }},
    {"input flags with two words",
     [](Json& d) {
       // Json::array makes the one-element list explicit, since braces around a single Json value
       // may be taken as that value itself.
       d[0] = Json::array({scrivletJson("s", {{"k", {"unready", "sensitive"}}})});
     },
     nullptr,
     [](const ExecutableBundle& b) {
       EXPECT_EQ(b.Executables[0].Scrivlet->InputFlags,
                 (InputFlagMap{{"k", {"unready", "sensitive"}}}));
     }},
    {"number inside input flags",
     [](Json& d) {
       // Unlike null, a number in a string list is not converted and ends as a caught failure.
       d[0] = Json::array({scrivletJson("s", {{"k", {"unready", 3}}})});
     },
     "panic", nullptr},
    {"string at audit id", [](Json& d) { d[2] = "42"; },
     "ExecutableBundle[2=AuditId] should be uint64 (uint64) but is string", nullptr},
    {"negative audit id", [](Json& d) { d[2] = -4; }, "panic", nullptr},
    {"audit id beyond 2^53 kept exactly", [](Json& d) { d[2] = 9007199254740993ull; }, nullptr,
     [](const ExecutableBundle& b) { EXPECT_EQ(b.AuditId, 9007199254740993ull); }},
    {"audit id 1e300", [](Json& d) { d[2] = 1e300; }, "panic", nullptr},
    {"skipped positions hold anything",
     [](Json& d) {
       // No type is checked at skipped positions: a string, a nested array, null and a number all
       // pass.
       d[1] = "x";
       d[3] = {1, {2}};
       d[6] = nullptr;
       d[8] = 5;
     },
     nullptr, [](const ExecutableBundle& b) { EXPECT_EQ(b.Executables.size(), 2u); }},
    {"unknown instantiation class",
     [](Json& d) {
       d[0] = Json::array({scrivletJson("s"), serialized("Other", Json::array())});
     },
     "expected ScrivletInstantiation or RecipeInstantiation not Pallix::Other", nullptr},
    {"instantiation without class",
     [](Json& d) {
       d[0] = Json::array({{{"data", Json::array()}}});
     },
     "json for ExecutableInstantiation is not a serialized object (json_class missing)", nullptr},
    {"wrapped instantiation",
     [](Json& d) {
       // Unwrapping also works for a single instantiation, not just at the top.
       d[0] = Json::array({{{"bundle", recipeJson("cb::w", true)}}});
     },
     nullptr, [](const ExecutableBundle& b) { EXPECT_EQ(b.Executables[0].Name(), "cb::w"); }},
    {"instantiation member fails",
     [](Json& d) { d[0] = Json::array({serialized("ScrivletInstantiation", {"s"})}); },
     "too few elements for ScrivletInstantiation: got 1 need 10", nullptr},
    {"null executable", [](Json& d) { d[0] = Json::array({nullptr}); },
     "json for ExecutableInstantiation is not a hash with string keys", nullptr},
    {"number parameter",
     [](Json& d) {
       Json s = scrivletJson("s");
       // The number 1 is not turned into the string "1". The message names the kind found in the
       // map, float64, even for a whole number.
       s["data"][2] = {{"A", 1}};
       d[0] = Json::array({s});
     },
     "ScrivletInstantiation[2=Parameters] should be map of string but got map of float64", nullptr},
    {"policy is a string", [](Json& d) { d[7] = "main"; },
     "ExecutableBundle[7=RunlistPolicy] should be *RunlistPolicy (ptr) but is string", nullptr},
    {"policy of the wrong class",
     [](Json& d) {
       // A Cookbook has three data elements, as a policy does, so counting would not tell them
       // apart; the class name is what gets it refused.
       d[7] = serialized("Cookbook", {"a", "b", "c"});
     },
     "expected Pallix::RunlistPolicy not Pallix::Cookbook", nullptr},
    {"recipe attributes not a map",
     [](Json& d) {
       Json r = recipeJson("cb::r", true);
       r["data"][1] = {1, 2};
       d[0] = Json::array({r});
     },
     "RecipeInstantiation[1=Attributes] should be map[string]interface {} (map) but is []interface "
     "{}",
     nullptr},
};

TEST_F(BundleDecode, CasesOfOneChangedPosition) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one edit cannot affect the next.
    Json data = bundleData();
    c.edit(data);
    auto got = parseExecutableBundle(bundleJson(data));
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      c.check(*got);
    } else if (std::string(c.error) == "panic") {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(pxclient::errParsePanic)) << got.error().message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST_F(BundleDecode, FailureLogsNoBundleLines) {
  Json data = bundleData();
  // The audit id line is written for bundles that decode; here position 2 has the wrong type, so
  // it must be absent.
  data[2] = "x";
  EXPECT_FALSE(parseExecutableBundle(bundleJson(data)).ok());
  EXPECT_FALSE(log_.contains("Audit id for bundle"));
}

TEST_F(BundleDecode, CaughtFailureKeepsSecretsOutOfTheLog) {
  Json data = bundleData();
  data[5] = {"depona", 7};  // a number in a list of strings
  EXPECT_TRUE(parseExecutableBundle(bundleJson(data)).error().Is(pxclient::errParsePanic));
  // The log gives the type and the number of fields, 9, instead of the data. The two strings below
  // are script text and a cookbook token from bundleData, which would appear if the data were
  // dumped.
  EXPECT_TRUE(log_.contains("Panic while parsing ExecutableBundle with 9 fields due to"))
      << log_.text();
  EXPECT_FALSE(log_.contains("Write-Output")) << log_.text();
  EXPECT_FALSE(log_.contains("id?q=1")) << log_.text();
}

// ---- operations ----

TEST(ExecutableInstantiationOps, NameReadyAndFlagsComeFromTheSetMember) {
  ExecutableInstantiation scrivlet;
  scrivlet.Scrivlet = ScrivletInstantiation{
      .Name = "s",
      .Ready = true,
      .InputFlags = {{"a", {"unready"}}, {"b", {}}, {"c", {"sensitive", "unready"}}}};
  ExecutableInstantiation recipe;
  recipe.Recipe = RecipeInstantiation{.Name = "cb::r", .Ready = false};

  EXPECT_EQ(scrivlet.Name(), "s");
  EXPECT_TRUE(scrivlet.Ready());
  EXPECT_EQ(recipe.Name(), "cb::r");
  EXPECT_FALSE(recipe.Ready());
  EXPECT_TRUE(recipe.InputFlags().empty());
  // Inputs a and c carry "unready", at different places in their flag lists; b has no flags and is
  // not missing.
  auto missing = scrivlet.MissingInputsNames();
  std::sort(missing.begin(), missing.end());
  EXPECT_EQ(missing, (std::vector<std::string>{"a", "c"}));

  ExecutableInstantiation empty;
  // With neither member set the methods return an empty name and false instead of reading an unset
  // optional.
  EXPECT_EQ(empty.Name(), "");
  EXPECT_FALSE(empty.Ready());

  ExecutableBundle bundle;
  EXPECT_FALSE(bundle.hasMissingInputs());
  bundle.Executables = {scrivlet};
  // The scrivlet has unready flags but Ready is true, so the result follows Ready and not the
  // flags. The recipe added next has no flags and Ready false, which turns it to true.
  EXPECT_FALSE(bundle.hasMissingInputs());
  bundle.Executables.push_back(recipe);
  EXPECT_TRUE(bundle.hasMissingInputs());
}

TEST(ExecutableInstantiationOps, SensitiveInput) {
  // The flag counts wherever it stands in the list; an input without an entry is not sensitive.
  InputFlagMap flags = {{"pw", {"unready", "sensitive"}}, {"name", {"unready"}}};
  EXPECT_TRUE(sensitiveInput(flags, "pw"));
  EXPECT_FALSE(sensitiveInput(flags, "name"));
  EXPECT_FALSE(sensitiveInput(flags, "absent"));
}

}  // namespace
}  // namespace wdl::exec
