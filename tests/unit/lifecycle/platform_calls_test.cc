/*
 * Checks the request bodies, log lines and error texts of PlatformCalls against fakes from the
 * LifecycleTest fixture. A test scripts a reply for the fake client or the metadata getter, calls
 * a method, then reads the recorded posts, the log and the shared self object. Records pile up
 * within a test, so a count covers the calls made so far. An Error converts to true when it holds
 * a failure, so EXPECT_FALSE around a call asserts success. Declarations and schedules need status
 * 204, while runlists, state records and metadata need 200.
 */
#include "lifecycle/platform_calls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "unit/lifecycle/fixture.h"

namespace wdl::lifecycle {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using wdl::testing::PostView;

// Form-encoded text of the version: spaces become plus signs and colons become %3A, while hyphens
// and dots stay as they are.
constexpr char kEscapedVersion[] = "Wendrel+10.0.0+-+2026-12-21+09%3A08%3A41+-+0123abcd";

// ---- finding the instance ----

TEST_F(LifecycleTest, FindSelfStoresTheInstanceAndKeepsItOnFailure) {
  findAs(instanceOn("6"));
  ASSERT_FALSE(calls->findSelf());
  EXPECT_EQ(self.SelfHref(), kHref);
  EXPECT_THAT(log.lines(), Contains("Found self: /api/clouds/6/instances/ABC"));

  // The second lookup fails after the first has stored an instance. The error comes back unchanged
  // and the href from the first lookup survives, so a failed lookup must not clear self.
  client->onSelf([]() -> Result<pxclient::Instance> {
    return Error::New("Finding self href failed: 503 Service Unavailable");
  });
  EXPECT_EQ(calls->findSelf().message(), "Finding self href failed: 503 Service Unavailable");
  EXPECT_EQ(self.SelfHref(), kHref);
}

// ---- declaration ----

TEST_F(LifecycleTest, DeclarationBodyWithAndWithoutResourceUid) {
  // With no resource uid set, the body has no resource_uid field at all rather than an empty one.
  // The second call adds it, with the space in the uid sent as a plus sign.
  ASSERT_FALSE(calls->declare());
  self.setCloudResourceUid("i-0abc def");
  ASSERT_FALSE(calls->declare());
  auto posts = client->posts();
  ASSERT_EQ(posts.size(), 2u);
  const std::string base =
      "agent_id=" + agentId + "&wendrel_version=" + kEscapedVersion + "&p_x_version=24";
  EXPECT_EQ(posts[0].uri, "/api/trellum/booter/declare");
  EXPECT_EQ(posts[0].bodyType, kForm);
  EXPECT_EQ(posts[0].body, base);
  EXPECT_EQ(posts[1].body, base + "&resource_uid=i-0abc+def");
  EXPECT_THAT(log.lines(), Contains("Booter/declare successful " + base));
}

// Every status listed is a failure, 200 included, because a declaration must be answered with 204.
// 499 has its own explanation, 404 and 400 quote the request and the server's body even when that
// is empty, and 500 and 200 give the status alone.
TEST_F(LifecycleTest, DeclarationOutcomes) {
  const std::string request =
      "agent_id=" + agentId + "&wendrel_version=" + kEscapedVersion + "&p_x_version=24";
  struct Case {
    int code;
    std::string status;
    std::string body;
    std::string expected;
  } cases[] = {
      {499, "499 Client Closed Request", "unknown instance",
       "Error in declare, expected 204 got 499 Client Closed Request. This means that Trellum "
       "doesn't know about this instance, this is supposed to resolve itself within a couple of "
       "minutes. (The server said: <<unknown instance>>)"},
      {404, "404 Not Found", "no such route",
       "Error in declare, expected 204 got 404 Not Found. Request info: <<" + request +
           ">. Server says <<no such route>>"},
      {400, "400 Bad Request", "",
       "Error in declare, expected 204 got 400 Bad Request. Request info: <<" + request +
           ">. Server says <<>>"},
      {500, "500 Internal Server Error", "ignored",
       "Error in declare, expected 204 got 500 Internal Server Error"},
      {200, "200 OK", "", "Error in declare, expected 204 got 200 OK"},
  };
  for (const auto& c : cases) {
    answerPostsWith(c.code, c.status, c.body);
    Error err = calls->declare();
    EXPECT_EQ(err.message(), c.expected) << c.code;
    // Errorf logs each failure where it arises.
    EXPECT_THAT(log.lines(), Contains(c.expected)) << c.code;
  }
  answerPosts([](const PostView&) -> Result<net::ResponsePtr> {
    return Error::New("dial tcp: connection refused");
  });
  EXPECT_EQ(calls->declare().message(), "Error in declare: dial tcp: connection refused");
}

// ---- the cloud's machine identifier ----

TEST_F(LifecycleTest, MetadataIsAskedOnlyForCloudsOneToNinetyNine) {
  // 0 and 100 lie just outside the range, and 1 and 99, tried further down, are its ends. Text
  // that is empty or not a number is skipped too. Skipping is no error: the call succeeds without
  // asking.
  for (const char* cloud : {"0", "100", "1234", "", "abc"}) {
    self.setInstance(instanceOn(cloud));
    EXPECT_FALSE(calls->populateCloudResourceUid()) << cloud;
  }
  // Links of the wrong shape name no cloud.
  self.setInstance(
      pxclient::Instance(Json{{"links", Json::array({"junk", {{"rel", "cloud"}, {"href", 6}}})}}));
  EXPECT_FALSE(calls->populateCloudResourceUid());
  self.setInstance(pxclient::Instance(Json{{"links", "not a list"}}));
  EXPECT_FALSE(calls->populateCloudResourceUid());
  // The list has collected URLs since the test began, so this one check covers the cloud loop and
  // both malformed sets of links.
  EXPECT_THAT(metadataUrls, IsEmpty());

  Self fresh;  // instance not found yet: nothing to ask about
  PlatformCallsDeps deps{client, &fresh, kVersion, "http://meta.test",
                         [this](const std::string& url) -> Result<net::ResponsePtr> {
                           metadataUrls.push_back(url);
                           return answer(200, "200 OK", "x");
                         }};
  EXPECT_FALSE(PlatformCalls(std::move(deps)).populateCloudResourceUid());
  EXPECT_THAT(metadataUrls, IsEmpty());

  for (const char* cloud : {"1", "99"}) {
    self.setInstance(instanceOn(cloud));
    EXPECT_FALSE(calls->populateCloudResourceUid()) << cloud;
  }
  EXPECT_THAT(metadataUrls, ElementsAre("http://meta.test/latest/meta-data/instance-id",
                                        "http://meta.test/latest/meta-data/instance-id"));
  EXPECT_EQ(self.cloudResourceUid(), "i-0abc");
}

// A failing reply must return an error and leave the uid empty, and a 200 with an empty body
// counts as failing. The good reply comes last because the checks before it need a self that has
// not stored a uid yet.
TEST_F(LifecycleTest, MetadataBodyIsStoredOnlyWhenAnOkReplyHoldsOne) {
  self.setInstance(instanceOn("6"));
  for (auto [code, status, body] : std::vector<std::tuple<int, std::string, std::string>>{
           {404, "404 Not Found", "not here"},
           {403, "403 Forbidden", "resolve_deny: denied destination"},
           {500, "500 Internal Server Error", "oops"},
           {200, "200 OK", ""}}) {
    metadataReply = [code = code, status = status, body = body] {
      return answer(code, status, body);
    };
    EXPECT_TRUE(calls->populateCloudResourceUid()) << status;
    EXPECT_EQ(self.cloudResourceUid(), "") << status;
  }
  metadataReply = [] { return answer(200, "200 OK", "i-0abc"); };
  EXPECT_FALSE(calls->populateCloudResourceUid());
  EXPECT_EQ(self.cloudResourceUid(), "i-0abc");

  Self other;
  other.setInstance(instanceOn("6"));
  std::string replies;
  PlatformCallsDeps deps{client, &other, kVersion, "http://meta.test/", nullptr};
  deps.metadataGet = [&](const std::string& url) -> Result<net::ResponsePtr> {
    metadataUrls.push_back(url);
    return answer(200, "200 OK", replies);
  };
  PlatformCalls otherCalls(std::move(deps));

  // The size limit excludes its own boundary: a body of exactly 1048576 bytes is already refused,
  // as is one twice as long. Nothing is stored, so an oversized body is not cut down and kept.
  replies = std::string(1048576, 'x');
  EXPECT_TRUE(otherCalls.populateCloudResourceUid());
  replies = std::string(2 * 1048576, 'x');
  EXPECT_TRUE(otherCalls.populateCloudResourceUid());
  EXPECT_EQ(other.cloudResourceUid(), "");
  // This base address ends in a slash and the others do not; the joined URL has a single slash at
  // that point either way.
  EXPECT_EQ(metadataUrls.back(), "http://meta.test/latest/meta-data/instance-id");

  metadataReply = [] { return Result<net::ResponsePtr>(Error::New("i/o timeout")); };
  Self third;
  third.setInstance(instanceOn("6"));
  PlatformCallsDeps thirdDeps{client, &third, kVersion, "http://meta.test",
                              [this](const std::string&) { return metadataReply(); }};
  EXPECT_EQ(PlatformCalls(std::move(thirdDeps)).populateCloudResourceUid().message(),
            "i/o timeout");
  EXPECT_EQ(third.cloudResourceUid(), "");
  EXPECT_THAT(client->posts(), IsEmpty());
}

// The failure reaches the caller through the returned Error alone, so the lookup must not build
// its error with a helper that logs.
TEST_F(LifecycleTest, MetadataLookupLogsNothing) {
  self.setInstance(instanceOn("6"));
  metadataReply = [] { return Result<net::ResponsePtr>(Error::New("no route to host")); };
  EXPECT_TRUE(calls->populateCloudResourceUid());
  EXPECT_THAT(log.lines(), IsEmpty());
}

// ---- boot and decommission runlists ----

// A serialized runlist without executables.
const char kEmptyBundle[] =
    R"({"json_class":"Pallix::ExecutableBundle","data":[[],null,7,null,[],["d1.test"],null,null,null]})";

// The runlist's data is an array read by position: the 7 at index 2 comes back as AuditId and the
// list at index 5 as DeponaServers. The kind passed in becomes part of both the path and the log
// line.
TEST_F(LifecycleTest, SpecialBundleRequestAndSuccess) {
  answerPostsWith(200, "200 OK", kEmptyBundle);
  auto bundle = calls->fetchSpecialBundle("decommission");
  ASSERT_TRUE(bundle.ok()) << bundle.error().message();
  EXPECT_EQ(bundle->AuditId, 7u);
  EXPECT_THAT(bundle->DeponaServers, ElementsAre("d1.test"));
  auto posts = client->posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].uri, "/api/trellum/booter/get_decommission_bundle");
  EXPECT_EQ(posts[0].bodyType, kForm);
  EXPECT_EQ(posts[0].body, "agent_id=" + agentId);
  EXPECT_THAT(log.lines(), Contains("Get decommission bundle successful; received (2 keys)"));
}

TEST_F(LifecycleTest, SpecialBundleFailures) {
  // The body is a valid runlist, so this error shows that the status is checked before the body is
  // used.
  answerPostsWith(500, "500 Internal Server Error", kEmptyBundle);
  EXPECT_EQ(calls->fetchSpecialBundle("boot").error().message(),
            "Get boot bundle failed: 500 Internal Server Error");

  answerPosts([](const PostView&) -> Result<net::ResponsePtr> {
    return Error::New("tls: handshake failure");
  });
  EXPECT_EQ(calls->fetchSpecialBundle("boot").error().message(),
            "Error getting boot bundle: tls: handshake failure");

  // Several of these are valid JSON, such as [1,2] or null, yet fail at the reading stage: the
  // reply has to be an object before its class matters.
  for (const char* body : {"<html>", "", "[1,2]", "\"text\"", "null", "42"}) {
    answerPostsWith(200, "200 OK", body);
    EXPECT_THAT(calls->fetchSpecialBundle("boot").error().message(),
                StartsWith("Error reading or unmarshalling boot bundle: "))
        << body;
  }

  // These are objects, so they pass the reading stage and fail in the parse stage, which has its
  // own prefix. They have a wrong class, no class, and a data array with one entry where the valid
  // runlist has nine.
  for (const char* body : {R"({"json_class":"Pallix::Other","data":[]})", R"({"a":1})",
                           R"({"json_class":"Pallix::ExecutableBundle","data":[[]]})"}) {
    answerPostsWith(200, "200 OK", body);
    EXPECT_THAT(calls->fetchSpecialBundle("boot").error().message(),
                StartsWith("Error parsing boot bundle: "))
        << body;
  }
}

// ---- scheduling a pushed script ----

struct ScheduleCase {
  const char* name;
  Json data;
  std::string path;
  std::string fields;  // the body after "agent_id=<id>"
};

// In these cases a recipe_id selects the recipe path, and a null recipe without one does not. A
// null key is still sent, as the escaped text of a nil value. Numbers are written in
// floating-point form: 12 stays 12, but 1234567 becomes 1.234567e+06, whose plus sign is then
// escaped to %2B. The brackets around an argument name stay bare, while those inside a composite
// value are escaped.
TEST_F(LifecycleTest, ScheduleRequestBodies) {
  const ScheduleCase cases[] = {
      {"recipe id and thread",
       {{"recipe_id", 12}, {"thread", "default"}},
       "recipe",
       "&recipe_id=12&thread=default"},
      {"large ids in exponent form",
       {{"recipe_id", 1234567}},
       "recipe",
       "&recipe_id=1.234567e%2B06"},
      {"fractions and small numbers",
       {{"scrivlet_id", 0.25}, {"thread", 0.00005}},
       "scrivlet",
       "&scrivlet_id=0.25&thread=5e-05"},
      {"null recipe goes to the scrivlet path",
       {{"recipe", nullptr}, {"scrivlet", "Do it"}, {"scrivlet_id", 7.0}},
       "scrivlet",
       "&recipe=%3Cnil%3E&scrivlet=Do+it&scrivlet_id=7"},
      {"key order is fixed, unknown keys are left out",
       {{"thread", "t 1"},
        {"json", "{\"a\":1}"},
        {"scrivlet_id", 3},
        {"scrivlet", "s"},
        {"recipe_id", true},
        {"recipe", "cb::r"},
        {"other", "x"}},
       "recipe",
       "&recipe=cb%3A%3Ar&recipe_id=true&scrivlet=s&scrivlet_id=3&json=%7B%22a%22%3A1%7D&thread=t+"
       "1"},
      {"arguments are escaped by name and value",
       {{"scrivlet_id", 5},
        {"arguments",
         {{"a b", "x&y=z%"}, {"flag", false}, {"n", 1e6}, {"none", nullptr}, {"ü", "é"}}}},
       "scrivlet",
       "&scrivlet_id=5&arguments[a+b]=x%26y%3Dz%25&arguments[flag]=false&arguments[n]=1e%2B06"
       "&arguments[none]=%3Cnil%3E&arguments[%C3%BC]=%C3%A9"},
      {"arguments that are not an object are ignored",
       {{"scrivlet_id", 5}, {"arguments", "x"}},
       "scrivlet",
       "&scrivlet_id=5"},
      {"composite values in their default form",
       {{"json", Json::array({1, "a", 1234567})}, {"thread", {{"k", 2}}}},
       "scrivlet",
       "&json=%5B1+a+1.234567e%2B06%5D&thread=map%5Bk%3A2%5D"},
  };
  for (const auto& c : cases) {
    // A new client for each case keeps the post count at one, and PlatformCalls is rebuilt because
    // the previous object was given the previous client.
    client = std::make_shared<wdl::testing::FakeClient>();
    calls = std::make_unique<PlatformCalls>(PlatformCallsDeps{client, &self, kVersion, "", {}});
    ASSERT_FALSE(calls->fetchExecutableBundle(c.data)) << c.name;
    auto posts = client->posts();
    ASSERT_EQ(posts.size(), 1u) << c.name;
    EXPECT_EQ(posts[0].uri, "/api/trellum/scheduler/schedule_" + c.path) << c.name;
    EXPECT_EQ(posts[0].bodyType, kForm) << c.name;
    EXPECT_EQ(posts[0].body, "agent_id=" + agentId + c.fields) << c.name;
  }
}

// Scheduling wants 204, so 200 is reported as a failure. The word recipe or scrivlet in the
// message follows the choice of path, which is why empty data names scrivlet.
TEST_F(LifecycleTest, ScheduleLogsThePushAndChecksFor204) {
  answerPostsWith(200, "200 OK");
  EXPECT_EQ(calls->fetchExecutableBundle(Json{{"recipe_id", 12}, {"thread", "default"}}).message(),
            "Get recipe bundle failed: 200 OK");
  EXPECT_THAT(log.lines(),
              Contains("fEB: map[string]interface {}{\"recipe_id\":12, \"thread\":\"default\"}"));

  answerPosts([](const PostView&) -> Result<net::ResponsePtr> { return Error::New("EOF"); });
  EXPECT_EQ(calls->fetchExecutableBundle(Json::object()).message(),
            "Error getting scrivlet bundle: EOF");
  // A push whose data is not an object still schedules, with the agent id alone.
  answerPostsWith(204, "204 No Content");
  EXPECT_FALSE(calls->fetchExecutableBundle(Json::array({1})));
  EXPECT_EQ(client->posts().back().body, "agent_id=" + agentId);
}

// ---- state records ----

TEST_F(LifecycleTest, StateRecordWithAndWithoutKind) {
  // State records are the reverse of declarations: 200 is success and, further down, 204 is a
  // failure.
  answerPostsWith(200, "200 OK");
  ASSERT_FALSE(calls->reportState("operational", ""));
  ASSERT_FALSE(calls->reportState("decommissioned", "reboot"));
  auto posts = client->posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].uri, "/api/trellum/state_recorder/record");
  EXPECT_EQ(posts[0].bodyType, kForm);
  EXPECT_EQ(posts[0].body, "agent_id=" + agentId + "&state=operational");
  EXPECT_EQ(posts[1].body, "agent_id=" + agentId + "&state=decommissioned&kind=reboot");
  EXPECT_THAT(log.lines(), Contains("State update (decommissioned) successful"));

  answerPostsWith(204, "204 No Content");
  EXPECT_EQ(calls->reportState("booting", "").message(),
            "State update to booting failed: 204 No Content");
  answerPosts([](const PostView&) -> Result<net::ResponsePtr> {
    return Error::New("connection reset by peer");
  });
  EXPECT_EQ(calls->reportState("stranded", "").message(),
            "State update to stranded failed: connection reset by peer");
}

}  // namespace
}  // namespace wdl::lifecycle
