/*
 * These tests drive a Collection through a FakeClient and check two things: the values or error
 * messages it returns, and the exact order, URIs and form bodies of the posts it makes. A handler
 * installed on the client answers each post, and the client's record is read back afterwards. The
 * fixture holds one client and one collection bound to it, so a test that swaps the client must
 * build a new collection as well. The SelfCollection tests at the end set up their own objects.
 */
#include "tag/collection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/fake_client.h"
#include "tag/self_collection.h"

namespace wdl::tag {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using wdl::testing::FakeClient;
using wdl::testing::PostView;
using wdl::testing::RecordedPost;
using wdl::testing::reply;

// Appears unescaped in every expected body, because the tests require the href to be sent as it is
// while tags are percent-encoded.
constexpr char kHref[] = "/api/clouds/6/instances/ABC";
constexpr char kForm[] = "application/x-www-form-urlencoded";

// A listing reply naming the given tags for kHref.
std::string listingOf(const std::vector<std::string>& tags) {
  // Json::array keeps the outer level a list; the inner braces, being pairs that start with a
  // string, become an object. The entry has exactly one "resource" link to kHref, which Get
  // requires before it takes the entry's tags.
  Json entry = {{"links", Json::array({{{"rel", "resource"}, {"href", kHref}}})},
                {"tags", Json::array()}};
  // Order and duplicates are kept, so a case can list the same tag twice. With no tags the entry
  // still carries an empty "tags" list.
  for (const auto& t : tags) entry["tags"].push_back({{"name", t}});
  return Json::array({entry}).dump();
}

class CollectionTest : public ::testing::Test {
 protected:
  // Answers the listing with `listing` and every change with `changeStatus`.
  void script(std::string listing, int changeStatus = 204) {
    // The captures are copies because the client keeps the handler after script returns.
    client->onPost([listing, changeStatus](const PostView& p) -> Result<net::ResponsePtr> {
      if (p.uri == "/api/tags/by_resource") return reply(200, "200 OK", listing);
      if (changeStatus == 204) return reply(204, "204 No Content");
      // The made-up status line is what error messages quote: a changeStatus of 500 gives "500
      // Status".
      return reply(changeStatus, std::to_string(changeStatus) + " Status");
    });
  }

  std::vector<std::string> uris() const {
    std::vector<std::string> out;
    for (const auto& p : client->posts()) out.push_back(p.uri);
    return out;
  }

  // Must be declared before tags, whose initializer uses it; members are initialized in
  // declaration order.
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::shared_ptr<Collection> tags = newCollection(client, kHref);
};

TEST_F(CollectionTest, SetAndUnsetEscapeTagsButNotTheHref) {
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success. No handler
  // is set here, so the client gives its default 204.
  ASSERT_FALSE(tags->Set({"a b&c=d%e", "ns:café=1"}));
  ASSERT_FALSE(tags->Unset({"x=y+z"}));
  ASSERT_FALSE(tags->Set({}));  // an empty list still sends the request
  auto posts = client->posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].uri, "/api/tags/multi_add");
  EXPECT_EQ(posts[0].bodyType, kForm);
  // In a tag a space becomes "+", and "&", "=", "%" and ":" become %26, %3D, %25 and %3A. The "é"
  // is escaped byte by byte from its UTF-8 form, giving %C3%A9.
  EXPECT_EQ(posts[0].body,
            "resource_hrefs[]=/api/clouds/6/instances/ABC&tags[]=a+b%26c%3Dd%25e"
            "&tags[]=ns%3Acaf%C3%A9%3D1");
  EXPECT_EQ(posts[1].uri, "/api/tags/multi_delete");
  // A literal "+" has to travel as %2B, since a bare one would be read back as a space.
  EXPECT_EQ(posts[1].body, "resource_hrefs[]=/api/clouds/6/instances/ABC&tags[]=x%3Dy%2Bz");
  EXPECT_EQ(posts[2].body, "resource_hrefs[]=/api/clouds/6/instances/ABC");
}

TEST_F(CollectionTest, ChangeFailuresCarryStatusOrTransportError) {
  // Even a 200 counts as a failed change, and the message ends with the reply's status line.
  client->onPost([](const PostView&) -> Result<net::ResponsePtr> { return reply(200, "200 OK"); });
  EXPECT_EQ(tags->Set({"a"}).message(), "Updating instance tags failed: 200 OK");
  // Replaces the handler on the same client, so the existing collection sees the new answer. With
  // no reply at all, the message ends with the transport error's own text.
  client->onPost(
      [](const PostView&) -> Result<net::ResponsePtr> { return Error::New("connection refused"); });
  EXPECT_EQ(tags->Unset({"a"}).message(), "Updating instance tags failed: connection refused");
}

TEST_F(CollectionTest, GetListsOnlyEntriesWithOneResourceLinkToTheHref) {
  // The first and last entries qualify. Each one between fails a single condition: a second link,
  // another href, a rel other than "resource", or no links at all. The extra key in the last entry
  // must be ignored.
  Json listing = Json::array({
      {{"links", {{{"rel", "resource"}, {"href", kHref}}}}, {"tags", {{{"name", "mine:a=1"}}}}},
      {{"links", {{{"rel", "resource"}, {"href", kHref}}, {{"rel", "other"}, {"href", "/x"}}}},
       {"tags", {{{"name", "two:links=1"}}}}},
      {{"links", {{{"rel", "resource"}, {"href", "/api/clouds/6/instances/OTHER"}}}},
       {"tags", {{{"name", "other:href=1"}}}}},
      {{"links", {{{"rel", "self"}, {"href", kHref}}}}, {"tags", {{{"name", "wrong:rel=1"}}}}},
      {{"tags", {{{"name", "no:links=1"}}}}},
      {{"links", {{{"rel", "resource"}, {"href", kHref}}}},
       {"tags", {{{"name", "mine:b=2"}}, {{"name", "mine:c=3"}, {"extra", true}}}}},
  });
  script(listing.dump());
  auto got = tags->Get();
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Tags of separate matching entries are joined in listing order.
  EXPECT_THAT(*got, ElementsAre("mine:a=1", "mine:b=2", "mine:c=3"));
  auto posts = client->posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].uri, "/api/tags/by_resource");
  EXPECT_EQ(posts[0].bodyType, kForm);
  EXPECT_EQ(posts[0].body, "resource_hrefs[]=/api/clouds/6/instances/ABC");

  // An empty listing is a success with no tags, not an error.
  script("[]");
  got = tags->Get();
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(*got, IsEmpty());
}

TEST_F(CollectionTest, GetRejectsBadReplies) {
  // Each body breaks the expected shape at a different level, from the JSON syntax down to a
  // link's href. Several have no link to kHref and would be filtered out, so this also requires
  // that the whole reply is decoded before entries are selected.
  const char* bad[] = {
      "not json",
      "{\"tags\": []}",
      "[1]",
      "[{\"tags\": \"a\"}]",
      "[{\"tags\": [{\"name\": 5}]}]",
      "[{\"tags\": [\"a\"]}]",
      "[{\"links\": {\"rel\": \"resource\"}}]",
      "[{\"links\": [{\"rel\": \"resource\", \"href\": 6}]}]",
  };
  for (const char* body : bad) {
    script(body);
    auto got = tags->Get();
    ASSERT_FALSE(got.ok()) << body;
    EXPECT_THAT(got.error().message(), StartsWith("cannot decode by_resource response: ")) << body;
  }

  // The message gives the path to the bad value with indexes from zero: entry 0, its second tag,
  // the "name" field.
  script(R"([{"tags": [{"name": "a"}, {"name": 5}]}])");
  EXPECT_EQ(tags->Get().error().message(),
            "cannot decode by_resource response: [0].tags[1].name: expected a string, got number");

  // The body "oops" is not JSON either, yet the error must quote the status, so the status is
  // judged before any decoding.
  client->onPost([](const PostView&) -> Result<net::ResponsePtr> {
    return reply(500, "500 Internal Server Error", "oops");
  });
  EXPECT_EQ(tags->Get().error().message(),
            "Fetching instance tags failed: 500 Internal Server Error");
  client->onPost([](const PostView&) -> Result<net::ResponsePtr> { return Error::New("timeout"); });
  EXPECT_EQ(tags->Get().error().message(), "Fetching instance tags failed: timeout");
}

// One Replace call: the tags the listing reports, the tags asked for, and the changes that must
// follow in this order.
struct ReplaceCase {
  const char* name;
  std::string prefix;
  std::vector<std::string> current;
  std::vector<std::string> wanted;
  std::vector<std::string> expectedPosts;  // bodies after the listing, path:tags
};

// Shortens a change for comparison: a multi_add body ending in "&tags[]=ns%3Ab%3D2" becomes
// "add:&tags[]=ns%3Ab%3D2". The body must begin with the href field, and any URI other than
// multi_add reads as "delete", so do not pass the listing post.
std::string describe(const RecordedPost& p) {
  std::string what = p.uri == "/api/tags/multi_add" ? "add" : "delete";
  std::string prefix = std::string("resource_hrefs[]=") + kHref;
  return what + ":" + p.body.substr(prefix.size());
}

TEST_F(CollectionTest, ReplaceTouchesOnlyThePrefixAndSendsOnlyTheDifference) {
  // A tag's predicate is the part before "=". The cases show that deletion goes by predicate while
  // adding goes by the whole tag: ns:a=1 to ns:a=2 sends only an add, because ns:a is still
  // wanted.
  const ReplaceCase cases[] = {
      {"empty list removes the container tags only",
       "px_docker:c-",
       {"px_docker:c-abc=running", "px_docker:i-def=ubuntu", "px_monitoring:state=auth"},
       {},
       {"delete:&tags[]=px_docker%3Ac-abc%3Drunning"}},
      {"keeps equal, removes missing, adds new",
       "ns:",
       {"ns:a=1", "ns:c=3"},
       {"ns:a=1", "ns:b=2"},
       {"delete:&tags[]=ns%3Ac%3D3", "add:&tags[]=ns%3Ab%3D2"}},
      {"a new value replaces the old one by adding only",
       "ns:",
       {"ns:a=1"},
       {"ns:a=2"},
       {"add:&tags[]=ns%3Aa%3D2"}},
      {"nothing to do sends nothing", "ns:", {"ns:a=1", "other:b=2"}, {"ns:a=1"}, {}},
      {"the later of two tags with one predicate wins",
       "ns:",
       {},
       {"ns:a=1", "ns:a=2"},
       {"add:&tags[]=ns%3Aa%3D2"}},
      {"a tag listed twice is kept", "ns:", {"ns:a=1", "ns:a=1"}, {"ns:a=1"}, {}},
      {"tags without a value use the whole tag as predicate",
       "ns:",
       {"ns:flag", "ns:gone"},
       {"ns:flag"},
       {"delete:&tags[]=ns%3Agone"}},
  };
  for (const auto& c : cases) {
    // A fresh client gives each case an empty record. The collection is rebuilt because the old
    // one still holds the previous client.
    client = std::make_shared<FakeClient>();
    tags = newCollection(client, kHref);
    script(listingOf(c.current));
    Error err = tags->Replace(c.prefix, c.wanted);
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    auto posts = client->posts();
    // Stops here if nothing was sent, since posts[0] below needs at least one element.
    ASSERT_FALSE(posts.empty()) << c.name;
    EXPECT_EQ(posts[0].uri, "/api/tags/by_resource") << c.name;
    std::vector<std::string> changes;
    // Starts at 1 to skip the listing post checked above.
    for (size_t i = 1; i < posts.size(); ++i) changes.push_back(describe(posts[i]));
    EXPECT_EQ(changes, c.expectedPosts) << c.name;
  }
}

TEST_F(CollectionTest, ReplaceStopsAtTheFirstFailure) {
  client->onPost(
      [](const PostView&) -> Result<net::ResponsePtr> { return reply(403, "403 Forbidden"); });
  EXPECT_EQ(tags->Replace("ns:", {"ns:a=1"}).message(),
            "Fetching instance tags failed: 403 Forbidden");
  // Without a listing there is nothing to compare with, so no change may be sent.
  EXPECT_THAT(uris(), ElementsAre("/api/tags/by_resource"));

  client = std::make_shared<FakeClient>();
  tags = newCollection(client, kHref);
  // The listing succeeds and each change answers 500. Deletes go first, so the failed multi_delete
  // must keep the add of ns:a=1 from being sent.
  script(listingOf({"ns:old=1"}), 500);
  EXPECT_EQ(tags->Replace("ns:", {"ns:a=1"}).message(),
            "Updating instance tags failed: 500 Status");
  EXPECT_THAT(uris(), ElementsAre("/api/tags/by_resource", "/api/tags/multi_delete"));
}

TEST_F(CollectionTest, ReplaceHoldsTheCollectionAcrossItsRequests) {
  std::promise<void> listingReached;
  std::promise<void> releaseListing;
  // A shared_future can be copied, which std::function demands of the lambda that captures it; a
  // plain future can only be moved.
  std::shared_future<void> released = releaseListing.get_future().share();
  client->onPost([&, released](const PostView& p) -> Result<net::ResponsePtr> {
    if (p.uri == "/api/tags/by_resource" && p.body.find("tags[]") == std::string::npos) {
      // Tells the test that Replace is inside its listing. A promise can be set only once, so a
      // second listing would throw here.
      listingReached.set_value();
      released.wait();
      return reply(200, "200 OK", listingOf({"ns:old=1"}));
    }
    return reply(204, "204 No Content");
  });
  std::thread replacer([&] { EXPECT_FALSE(tags->Replace("ns:", {"ns:new=1"})); });
  // The setter must not start until Replace is under way, or it could rightly go first.
  listingReached.get_future().wait();
  std::thread setter([&] { EXPECT_FALSE(tags->Set({"other:x=1"})); });
  // Give the setter every chance to overtake; the lock must keep it waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Has to come before the joins: the replacer is blocked in the handler until this is set.
  releaseListing.set_value();
  replacer.join();
  setter.join();
  auto posts = client->posts();
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(describe(posts[1]), "delete:&tags[]=ns%3Aold%3D1");
  EXPECT_EQ(describe(posts[2]), "add:&tags[]=ns%3Anew%3D1");
  // The setter's post must come last. Had it slipped in while the listing was blocked, it would
  // stand at index 1.
  EXPECT_EQ(describe(posts[3]), "add:&tags[]=other%3Ax%3D1");
}

// self() is null until SetSelf is called, and the collection it then makes must post through the
// client given earlier.
TEST(SelfCollectionTest, MadeForTheHrefWithTheClientSetBefore) {
  SelfCollection holder;
  EXPECT_EQ(holder.self(), nullptr);
  auto client = std::make_shared<FakeClient>();
  holder.SetClient(client);
  holder.SetSelf(kHref);
  ASSERT_NE(holder.self(), nullptr);
  ASSERT_FALSE(holder.self()->Set({"px_monitoring:state=auth"}));
  ASSERT_EQ(client->posts().size(), 1u);
  EXPECT_EQ(client->posts()[0].body,
            "resource_hrefs[]=/api/clouds/6/instances/ABC&tags[]=px_monitoring%3Astate%3Dauth");
}

TEST(SelfCollectionTest, WithoutAClientRequestsFailInsteadOfCrashing) {
  SelfCollection holder;
  holder.SetSelf(kHref);
  // A missing client is reported in the same form as a transport error, behind the usual prefix
  // for a change or a fetch.
  EXPECT_EQ(holder.self()->Set({"a"}).message(), "Updating instance tags failed: no API client");
  EXPECT_EQ(holder.self()->Get().error().message(), "Fetching instance tags failed: no API client");
}

}  // namespace
}  // namespace wdl::tag
