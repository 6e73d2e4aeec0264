/*
 * Checks how an instance is read from JSON and how a raw reply becomes one. The accessors are
 * lenient: links and inputs turn into maps, the cloud id comes from the cloud link, and a value of
 * the wrong type reads as empty. decodeSelf is the strict step in front, which refuses text that
 * is not a JSON object or has no usable self link.
 */
#include "pxclient/instance.h"

#include <gtest/gtest.h>

#include "pxclient/http.h"

namespace wdl::pxclient {
namespace {

Instance parse(const char* text) { return Instance(parseJson(text).value()); }

TEST(Instance, HrefAndCloudIdFromLinks) {
  Instance i = parse(R"({"links":[{"rel":"self","href":"/api/clouds/6/instances/ABC"},
                                  {"rel":"cloud","href":"/api/clouds/6"}]})");
  EXPECT_EQ(i.Href(), "/api/clouds/6/instances/ABC");
  EXPECT_EQ(i.CloudID(), 6);
}

TEST(Instance, CloudIdCases) {
  // The id is what follows the last slash, or the whole text when there is none, as in "42". It
  // must be a complete signed number: "6x" gives 0 and not 6, and twenty digits overflow int64_t
  // and give 0 as well.
  const std::pair<const char*, int64_t> cases[] = {
      {"/api/clouds/6", 6},
      {"/api/clouds/abc", 0},
      {"/api/clouds/", 0},
      {"/api/clouds/+7", 7},
      {"/api/clouds/-3", -3},
      {"/api/clouds/6x", 0},
      {"/api/clouds/99999999999999999999", 0},
      {"42", 42},
  };
  for (const auto& [href, want] : cases) {
    Json obj = {{"links", {{{"rel", "cloud"}, {"href", href}}}}};
    EXPECT_EQ(Instance(obj).CloudID(), want) << href;
  }
  EXPECT_EQ(parse(R"({"links":[]})").CloudID(), 0);
}

TEST(Instance, MalformedElementsAreSkippedAlone) {
  // A bad element costs only itself. The number 7 and the self link with a numeric href are
  // dropped, and so are the inputs with a null value, with no value, or that are not objects.
  Instance i = parse(R"({"links":[7, {"rel":"self","href":12}, {"rel":"cloud","href":"/c/2"},
                                  {"rel":"cloud","href":"/c/3"}],
                        "inputs":[{"name":"A","value":"1"}, {"name":"B","value":null},
                                  "x", {"name":"C"}, {"name":"D","value":"4"}]})");
  EXPECT_EQ(i.Links(), (std::map<std::string, std::string>{{"cloud", "/c/3"}}));
  EXPECT_EQ(i.Href(), "");
  EXPECT_EQ(i.CloudID(), 3);  // the later "cloud" link wins
  EXPECT_EQ(i.Inputs(), (std::map<std::string, std::string>{{"A", "1"}, {"D", "4"}}));
}

TEST(Instance, ScalarsAndAttributes) {
  Instance full = parse(R"({"state":"operational","monitoring_id":"m-1",
                           "monitoring_collector_http":"metrova.test",
                           "cloud_specific_attributes":{"keep_alive_url":"http://ka"}})");
  EXPECT_EQ(full.State(), "operational");
  EXPECT_EQ(full.MonitoringID(), "m-1");
  EXPECT_EQ(full.MonitoringServer(), "metrova.test");
  EXPECT_EQ(full.CloudSpecificAttributes(), parseJson(R"({"keep_alive_url":"http://ka"})").value());

  // Fields that are null, absent or of the wrong type read as empty. The attributes fall back to
  // an empty object, so callers can look up keys without checking the type first.
  Instance odd = parse(R"({"state":5,"monitoring_id":null,"cloud_specific_attributes":[1],
                          "links":{"rel":"self"},"inputs":"none"})");
  EXPECT_EQ(odd.State(), "");
  EXPECT_EQ(odd.MonitoringID(), "");
  EXPECT_EQ(odd.MonitoringServer(), "");
  EXPECT_EQ(odd.CloudSpecificAttributes(), Json::object());
  EXPECT_TRUE(odd.Links().empty());
  EXPECT_TRUE(odd.Inputs().empty());
  EXPECT_EQ(Instance().CloudSpecificAttributes(), Json::object());
  EXPECT_EQ(Instance().Href(), "");
}

TEST(DecodeSelf, ErrorTexts) {
  EXPECT_TRUE(decodeSelf(R"({"links":[{"rel":"self","href":"/i/1"}]})").ok());
  // An empty href counts as no self link. Valid JSON that is not an object gets a message naming
  // its type.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"links":[]})", "Cannot find self href in response: {\"links\":[]}"},
      {R"({"links":[{"rel":"self","href":""}]})",
       "Cannot find self href in response: {\"links\":[{\"rel\":\"self\",\"href\":\"\"}]}"},
      {"[1,2]",
       "Error reading/decoding findSelf response: the instance is a JSON array, not an "
       "object"},
  };
  for (const auto& [body, want] : cases) {
    Result<Instance> r = decodeSelf(body);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error().message(), want);
  }
  // The rest of these messages comes from the parser, so only the prefix is fixed.
  for (const char* broken : {"", "{\"links\":", "<html>"}) {
    Result<Instance> r = decodeSelf(broken);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("Error reading/decoding findSelf response: ", 0), 0u);
  }
}

}  // namespace
}  // namespace wdl::pxclient
