// The instance's tag collection, in-process, against the simulator's tag store through the real
// API client: Replace touches only the tags of its prefix, and names with spaces, "&", "=", "%"
// and non-ASCII text come back from the platform exactly as they were sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "sim_client.h"
#include "tag/self_collection.h"

namespace wdl::e2e {
namespace {

using ::testing::HasSubstr;
using Tags = std::vector<std::string>;

// Takes a copy, so the caller's list keeps its order. Sorting makes comparisons ignore order but
// not repetition: a tag held or sent twice still fails them.
Tags sorted(Tags tags) {
  std::sort(tags.begin(), tags.end());
  return tags;
}

// The values of `name` in a form body: "+" is a space, %XX a byte.
Tags formValues(const std::string& body, const std::string& name) {
  // Splits at `&` before decoding anything, so an escaped `&` inside a value cannot end its field.
  // An empty body is one empty field, which matches no name and gives an empty list.
  Tags out;
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string field = body.substr(start, end - start);
    // The name is compared undecoded and together with its `=`, so asking for `tags[]` finds only
    // fields whose brackets were sent unescaped.
    if (field.starts_with(name + "=")) {
      std::string value;
      for (size_t i = name.size() + 1; i < field.size(); ++i) {
        if (field[i] == '+') {
          value += ' ';
        } else if (field[i] == '%' && i + 2 < field.size()) {
          // `%3D` takes "3D" as hexadecimal 61, which is `=`. A non-ASCII character comes as
          // several escapes and is rebuilt byte by byte: `%C3%A9` gives the two bytes of é. A `%`
          // without two characters after it is kept as it is.
          value += char(std::stoi(field.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          value += field[i];
        }
      }
      out.push_back(value);
    }
    // Steps over the `&`. After the last field `end` is the body's size, so `start` passes it and
    // the loop ends.
    start = end + 1;
  }
  return out;
}

class TagCollectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = SimHarness::start(SimHarness::demoScenario());
    ASSERT_TRUE(started.ok()) << started.error().message();
    sim = std::move(started).value();
    client = authenticatedClient(*sim);
    ASSERT_TRUE(client);
    selfTags.SetClient(client);
    selfTags.SetSelf(kDemoSelfHref);
    // Fetched after the client and the instance's href have been set, since the collection works
    // on that instance through that client.
    tags = selfTags.self();
    ASSERT_TRUE(tags);
  }

  // Reads the simulator's store directly and not through the client under test, so a mistake in
  // the client's own decoding cannot hide a wrong tag.
  Tags held() {
    auto all = sim->tags();
    EXPECT_TRUE(all.ok());
    return all.ok() ? sorted((*all)[kDemoSelfHref]) : Tags{};
  }

  // The tags named by the change requests to `path` since the records were cleared.
  Tags changed(const std::string& path, size_t* requests = nullptr) {
    auto list = sim->requests(path);
    EXPECT_TRUE(list.ok());
    Tags out;
    if (!list.ok()) return out;
    // Tags from all matching requests are gathered into one list, so the count of requests is
    // handed back separately. On a failed query `requests` is left untouched, which is why callers
    // start it at zero.
    for (const SimRequest& r : *list) {
      EXPECT_EQ(r.status, 204) << r.path << ": " << r.body;
      EXPECT_TRUE(r.body.starts_with("resource_hrefs[]=" + std::string(kDemoSelfHref) + "&"))
          << "the href goes unescaped: " << r.body;
      for (std::string& t : formValues(r.body, "tags[]")) out.push_back(std::move(t));
    }
    if (requests) *requests = list->size();
    return sorted(out);
  }

  LogCapture log;  // the client's own lines
  std::unique_ptr<SimHarness> sim;
  std::shared_ptr<pxclient::Client> client;
  tag::SelfCollection selfTags;
  std::shared_ptr<tag::Collection> tags;
};

TEST_F(TagCollectionTest, ReplaceChangesOnlyItsPrefixAndNamesSurviveTheRoundTrip) {
  // `removed` and `added` are the tags named in the requests, while `after` is what the store then
  // holds. They can differ: replacing `ns:a=1` with `ns:a=2` sends one addition and no removal,
  // yet `ns:a=1` is gone afterwards, because the store keeps one value for each predicate of a
  // machine tag.
  struct Case {
    std::string name, prefix;
    Tags before, replacement, after, removed, added;
  } cases[] = {
      {"an empty list clears the container prefix only",
       "px_docker:c-",
       {"px_docker:c-1a2b=web", "px_docker:i-9f3c=nginx:1.25", "other:role=db"},
       {},
       {"other:role=db", "px_docker:i-9f3c=nginx:1.25"},
       {"px_docker:c-1a2b=web"},
       {}},
      {"present tags are left, missing ones added, stale ones removed",
       "ns:",
       {"ns:a=1", "ns:c=3"},
       {"ns:a=1", "ns:b=2"},
       {"ns:a=1", "ns:b=2"},
       {"ns:c=3"},
       {"ns:b=2"}},
      {"a new value of a predicate replaces the old one by adding",
       "ns:",
       {"ns:a=1"},
       {"ns:a=2"},
       {"ns:a=2"},
       {},
       {"ns:a=2"}},
      {"spaces, ampersands, equals and percent signs in a machine tag",
       "ns:",
       {"ns:two words=old", "keep me"},
       {"ns:two words=a&b=c%d 100%"},
       {"keep me", "ns:two words=a&b=c%d 100%"},
       {},
       {"ns:two words=a&b=c%d 100%"}},
      {"non-ASCII plain tags",
       "caf\xc3\xa9",
       {"caf\xc3\xa9 cr\xc3\xa8me & \xe2\x82\xac=1", "other:x=y"},
       {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac + more", "caf\xc3\xa9=%41"},
       {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac + more", "caf\xc3\xa9=%41", "other:x=y"},
       {"caf\xc3\xa9 cr\xc3\xa8me & \xe2\x82\xac=1"},
       {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac + more", "caf\xc3\xa9=%41"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(sim->setTags(kDemoSelfHref, c.before));
    // Drops the records of the case before, so the counts below belong to this `Replace` alone.
    ASSERT_FALSE(sim->clearRequests());
    Error err = tags->Replace(c.prefix, c.replacement);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(held(), sorted(c.after));
    size_t removals = 0, additions = 0;
    EXPECT_EQ(changed("/api/tags/multi_delete", &removals), sorted(c.removed));
    EXPECT_EQ(changed("/api/tags/multi_add", &additions), sorted(c.added));
    // A side with nothing to change must send no request at all, and a side with changes sends
    // exactly one however many tags it names, as with the two additions of the last case.
    EXPECT_EQ(removals, c.removed.empty() ? 0u : 1u);
    EXPECT_EQ(additions, c.added.empty() ? 0u : 1u);
    auto listings = sim->requests("/api/tags/by_resource");
    ASSERT_TRUE(listings.ok());
    // One listing is enough for `Replace` to work out both sides, and it asks about this instance
    // only.
    ASSERT_EQ(listings->size(), 1u);
    EXPECT_EQ(listings->front().body, "resource_hrefs[]=" + std::string(kDemoSelfHref));

    // The same Replace again finds every tag as it was sent, so it changes nothing.
    ASSERT_FALSE(sim->clearRequests());
    err = tags->Replace(c.prefix, c.replacement);
    ASSERT_FALSE(err) << err.message();
    // An escaping mistake shows here. If `café=%41` were decoded once too often, the store would
    // hold `café=A`; the second run would then see a stale tag and a missing one and send both
    // changes.
    EXPECT_TRUE(changed("/api/tags/multi_delete").empty()) << "a tag came back altered";
    EXPECT_TRUE(changed("/api/tags/multi_add").empty()) << "a tag came back altered";
    EXPECT_EQ(held(), sorted(c.after));
  }
}

TEST_F(TagCollectionTest, FailedRequestsAreReportedWithTheirStatus) {
  ASSERT_FALSE(sim->setTags(kDemoSelfHref, {"ns:a=1"}));
  SimFault listing;
  listing.path = "/api/tags/by_resource";
  listing.status = 500;
  listing.body = "tag store down";
  // The fault is spent after one answer. Had the listing been retried, the second try would have
  // succeeded and `Replace` would have returned no error.
  listing.times = 1;
  ASSERT_TRUE(sim->setFault(listing).ok());
  Error err = tags->Replace("ns:", {"ns:b=2"});
  // The error carries the status line only; the body "tag store down" is not part of it.
  EXPECT_EQ(err.message(), "Fetching instance tags failed: 500 Internal Server Error");
  // The path is matched as a prefix, so this covers `multi_add` and `multi_delete` together.
  // Without a listing `Replace` cannot tell which tags are stale, so it must send neither.
  EXPECT_TRUE(sim->requests("/api/tags/multi_")->empty()) << "nothing changes without a listing";
  EXPECT_EQ(held(), Tags{"ns:a=1"});

  SimFault wrongSuccess;
  wrongSuccess.path = "/api/tags/multi_add";
  // An update counts as done only on 204. Even another success status such as 200 is reported as a
  // failure.
  wrongSuccess.status = 200;
  wrongSuccess.times = 1;
  ASSERT_TRUE(sim->setFault(wrongSuccess).ok());
  err = tags->Set({"ns:b=2"});
  EXPECT_EQ(err.message(), "Updating instance tags failed: 200 OK");
  // The fault has been used up, so the same call now reaches the store. `Set` only adds: `ns:a=1`
  // stays, although `Replace` with the prefix `ns:` would have removed it.
  err = tags->Set({"ns:b=2"});
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(held(), (Tags{"ns:a=1", "ns:b=2"}));
}

}  // namespace
}  // namespace wdl::e2e
