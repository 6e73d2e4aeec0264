/*
 * Drives establishSelf and reEstablishSelf with a fake client and a virtual clock, so the back-off
 * is checked by its recorded pauses instead of by waiting. The fixture wires the audit setters and
 * the final-state report to append to one event list, which lets a test check their order against
 * each other. Declarations and tags are checked through the bodies posted to the client.
 * Re-establishment tests first run a normal establishment, because they depend on the state it
 * leaves in Self and in the tag collection.
 */
#include "lifecycle/establish.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "unit/lifecycle/fixture.h"

namespace wdl::lifecycle {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using wdl::testing::PostView;

std::vector<Clock::Duration> secondsList(std::initializer_list<int> values) {
  std::vector<Clock::Duration> out;
  for (int v : values) out.push_back(seconds(v));
  return out;
}

// Adds to the base fixture what establishment needs beyond the platform calls. The closures
// capture this and write to members, so deps must not be used after the fixture is gone.
class EstablishTest : public LifecycleTest {
 protected:
  EstablishTest() {
    deps.calls = calls.get();
    deps.clock = &clock;
    deps.tags = &tags;
    deps.setAuditClient = [this](std::shared_ptr<pxclient::Client> c) {
      // Compares identity, so passing on another client object would show up as a different event.
      events.push_back(c == client ? "audit client" : "audit other client");
    };
    deps.setAuditSelfHref = [this](const std::string& href) {
      events.push_back("audit href " + href);
    };
    reportFinalState = [this] {
      events.push_back("final state");
      return finalStateError;
    };
  }

  // The hooks look up reportFinalState and monitoring when they are called, so a test may change
  // either one after making them.
  ReEstablishHooks hooks() {
    return ReEstablishHooks([this] { return reportFinalState(); }, [this] { return monitoring; });
  }

  // Returns the bodies sent to exactly this address, in the order the client lists them.
  std::vector<std::string> posted(const std::string& uri) const {
    std::vector<std::string> out;
    for (const auto& p : client->posts()) {
      if (p.uri == uri) out.push_back(p.body);
    }
    return out;
  }

  FakeClock clock;
  tag::SelfCollection tags;
  EstablishDeps deps;
  std::function<Error()> reportFinalState;
  std::vector<std::string> events;
  // Empty by default, which means the report succeeds.
  Error finalStateError;
  bool monitoring = false;
};

TEST_F(EstablishTest, SelfCheckGivesUpAfterThreeLookUps) {
  deps.selfCheck = true;
  client->onSelf([]() -> Result<pxclient::Instance> {
    return Error::New("Error finding self href: connection refused");
  });
  Error err = establishSelf(deps);
  EXPECT_EQ(err.message(), "Error finding self href: connection refused");
  EXPECT_EQ(client->selfCalls(), 3);
  // Three look-ups give three pauses: the back-off also sleeps after the last failure, before the
  // error is returned.
  EXPECT_EQ(clock.sleeps(), secondsList({1, 2, 4}));
  EXPECT_THAT(client->posts(), IsEmpty());
  // No audit setter runs and no tag owner is set until the instance has been found.
  EXPECT_THAT(events, IsEmpty());
  EXPECT_EQ(tags.self(), nullptr);
}

TEST_F(EstablishTest, HandsOverThenDeclaresWithBackOffUntil204) {
  findAs(instanceOn("6"));
  metadataReply = [] { return answer(200, "200 OK", "i-0abc"); };
  int declarations = 0;
  answerPosts([&](const PostView& p) -> Result<net::ResponsePtr> {
    if (p.uri != "/api/trellum/booter/declare") return answer(204, "204 No Content");
    events.push_back("declare");
    // Declarations one to eight are refused and the ninth is accepted.
    if (++declarations <= 8) return answer(499, "499 Client Closed Request", "not yet");
    return answer(204, "204 No Content");
  });
  ASSERT_FALSE(establishSelf(deps));
  // Eight refusals give eight pauses. They double from 1 s to 32 s, and the next one would be 64 s
  // but is held at 60 s.
  EXPECT_EQ(clock.sleeps(), secondsList({1, 2, 4, 8, 16, 32, 60, 60}));
  // Two audit events come first, then nine declarations, so the audit side is set up before the
  // first declaration goes out.
  ASSERT_EQ(events.size(), 2u + 9u);
  EXPECT_EQ(events[0], "audit client");
  EXPECT_EQ(events[1], std::string("audit href ") + kHref);
  // One metadata request serves all nine declarations; the identifier is not fetched again on a
  // retry.
  EXPECT_THAT(metadataUrls, ElementsAre("http://meta.test/latest/meta-data/instance-id"));
  for (const auto& body : posted("/api/trellum/booter/declare")) {
    EXPECT_THAT(body, ::testing::EndsWith("&resource_uid=i-0abc"));
  }

  // The tag collection belongs to the found instance and talks through the same client.
  ASSERT_NE(tags.self(), nullptr);
  // Setting a tag has to produce a post on the fake client that names the found instance.
  ASSERT_FALSE(tags.self()->Set({"a"}));
  EXPECT_THAT(posted("/api/tags/multi_add"),
              ElementsAre(std::string("resource_hrefs[]=") + kHref + "&tags[]=a"));
}

TEST_F(EstablishTest, DeclarationInSelfCheckModeStopsAfterThreeAttempts) {
  deps.selfCheck = true;
  findAs(instanceOn(""));
  answerPostsWith(499, "499 Client Closed Request", "unknown");
  Error err = establishSelf(deps);
  EXPECT_THAT(err.message(), ::testing::StartsWith("Error in declare, expected 204 got 499"));
  EXPECT_EQ(posted("/api/trellum/booter/declare").size(), 3u);
  // As with the look-up, the third failure is also followed by a pause.
  EXPECT_EQ(clock.sleeps(), secondsList({1, 2, 4}));
  EXPECT_THAT(metadataUrls, IsEmpty());  // no cloud link: no metadata request
}

TEST_F(EstablishTest, ReEstablishRenewsFindsDeclaresAndReports) {
  // First establishment at start-up.
  findAs(instanceOn("6"));
  ASSERT_FALSE(establishSelf(deps));
  // Drops what start-up recorded, so the checks below see the re-establishment alone.
  events.clear();
  clock.clearSleeps();

  // The resurrected instance: the first attempt fails at the token, the second at the
  // declaration, the third goes through.
  int reAuths = 0;
  client->onReAuthenticate(
      [&] { return ++reAuths == 1 ? Error::New("token request failed") : Error(); });
  // The new href differs from the first one, so the checks can tell which instance a request or
  // event refers to.
  findAs(instanceOn("6", "/api/clouds/6/instances/NEW"));
  int declarations = 0;
  answerPosts([&](const PostView& p) -> Result<net::ResponsePtr> {
    if (p.uri == "/api/trellum/booter/declare" && ++declarations == 1) {
      return answer(500, "500 Internal Server Error");
    }
    return answer(204, "204 No Content");
  });
  monitoring = true;
  reEstablishSelf(deps, hooks());

  // Each attempt starts again from the token: it fails on the first, succeeds on the second before
  // the declaration fails, and succeeds again on the third. That makes three token calls but two
  // declarations.
  EXPECT_EQ(client->reAuthCalls(), 3);
  EXPECT_EQ(declarations, 2);
  EXPECT_EQ(clock.sleeps(), secondsList({1, 2}));
  // The final state is reported before the new href reaches the audit side, and the audit client
  // is not set a second time.
  EXPECT_THAT(events, ElementsAre("final state", "audit href /api/clouds/6/instances/NEW"));
  // The declaration keeps the identifier learnt at start-up.
  EXPECT_THAT(posted("/api/trellum/booter/declare").back(),
              ::testing::EndsWith("&resource_uid=i-0abc"));
  // The collection made at start-up is kept.
  EXPECT_THAT(posted("/api/tags/multi_add"), ElementsAre(std::string("resource_hrefs[]=") + kHref +
                                                         "&tags[]=px_monitoring%3Astate%3Dauth"));
}

TEST_F(EstablishTest, ReEstablishWithoutMonitoringSetsNoTagAndRetriesTheFinalState) {
  findAs(instanceOn(""));
  ASSERT_FALSE(establishSelf(deps));
  events.clear();
  int reports = 0;
  reportFinalState = [&] {
    // Reports one and two fail and the third succeeds, hence the pauses of 1 s and 2 s.
    return ++reports < 3 ? Error::New("State update to operational failed: EOF") : Error();
  };
  reEstablishSelf(deps, hooks());
  EXPECT_EQ(reports, 3);
  // The clock was not cleared after start-up, so this also shows that the first establishment did
  // not pause.
  EXPECT_EQ(clock.sleeps(), secondsList({1, 2}));
  EXPECT_THAT(posted("/api/tags/multi_add"), IsEmpty());
  // The replacement report adds no event, which leaves the href alone in the list.
  EXPECT_THAT(events, ElementsAre(std::string("audit href ") + kHref));
}

// An empty hook is refused at construction, so the mistake shows before any re-establishment needs
// the hook.
TEST(ReEstablishHooksTest, BothAreRequired) {
  auto report = [] { return Error(); };
  auto active = [] { return false; };
  EXPECT_THROW(ReEstablishHooks(nullptr, active), std::invalid_argument);
  EXPECT_THROW(ReEstablishHooks(report, nullptr), std::invalid_argument);
  EXPECT_NO_THROW(ReEstablishHooks(report, active));
}

}  // namespace
}  // namespace wdl::lifecycle
