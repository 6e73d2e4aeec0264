// The real binary finds its instance, asks the cloud's metadata service for the machine id and
// declares itself; refused declarations and failed look-ups are retried on the back-off schedule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>

#include "agent_fixture.h"

namespace wdl::e2e {
namespace {

using ::testing::HasSubstr;

const char kTrellumText[] =
    "Error in declare, expected 204 got 499 Client Closed Request. This means that Trellum "
    "doesn't know about this instance, this is supposed to resolve itself within a couple of "
    "minutes. (The server said: <<instance unknown to trellum>>)";

// Form escaping of the few characters a version text and the ids below hold.
std::string formEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ' ') {
      out += '+';
    } else if (c == ':') {
      out += "%3A";
    } else {
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')
          << "no escape known here for '" << c << "' in " << text;
      out += c;
    }
  }
  return out;
}

class AgentSelfDiscoveryTest : public AgentSimTest {};

TEST_F(AgentSelfDiscoveryTest, FindsItselfAndDeclaresWithTheCloudsMachineId) {
  Json demoInstance = parseJson(SimHarness::demoScenario())->at("instance");
  Json onCloud100 = demoInstance;
  onCloud100["links"][1]["href"] = "/api/clouds/100";
  struct Case {
    std::string name;
    Json instance;           // null: the demo's (cloud 6)
    Json metadataAnswer;     // null: the demo's
    size_t metadataLookups;  // by the agent, over plain HTTP
    std::string resourceUidField;
  } cases[] = {
      {"demo machine id", nullptr, nullptr, 1, "&resource_uid=" + std::string(kMachineId)},
      {"a 404 answer is no id", nullptr, {{"status", 404}, {"body", "no id: here"}}, 1, ""},
      {"nor is a proxy's refusal",
       nullptr,
       {{"status", 403}, {"body", "resolve_deny: denied destination"}},
       1,
       ""},
      {"nor an empty answer", nullptr, {{"status", 200}, {"body", ""}}, 1, ""},
      {"clouds from 100 on have no metadata service", onCloud100, nullptr, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(sim->reset());
    if (!c.instance.is_null()) {
      ASSERT_FALSE(sim->setInstance(c.instance));
    }
    if (!c.metadataAnswer.is_null()) {
      ASSERT_FALSE(sim->setMetadata({{"/latest/meta-data/instance-id", c.metadataAnswer}}));
    }
    startAgent();
    ASSERT_TRUE(awaitOutput("Booter/declare successful"));

    const std::string body = "agent_id=" + simAgentId(kClientId, kClientSecret) +
                             "&wendrel_version=" + formEscaped(agentVersionText()) +
                             "&p_x_version=24" + c.resourceUidField;
    std::vector<SimRequest> declarations = received("/api/trellum/booter/declare");
    ASSERT_EQ(declarations.size(), 1u);
    EXPECT_EQ(declarations[0].body, body);
    EXPECT_EQ(declarations[0].status, 204);
    EXPECT_EQ(declarations[0].header("Content-Type"), "application/x-www-form-urlencoded");
    const std::string out = agent->out();
    EXPECT_THAT(out, HasSubstr(" Found self: " + std::string(kSelfHref) + "\r\n"));
    EXPECT_THAT(out, HasSubstr(" Booter/declare successful " + body + "\r\n"));

    std::vector<SimRequest> lookups = received("/latest/meta-data/instance-id");
    EXPECT_EQ(lookups.size(), c.metadataLookups);
    for (const SimRequest& r : lookups) {
      EXPECT_EQ(r.scheme, "http");
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.header("Authorization"), "") << "the metadata service gets no credentials";
    }
    auto calls = sim->calls();
    ASSERT_TRUE(calls.ok());
    ASSERT_EQ(calls->size(), 1u);
    EXPECT_EQ(calls->front().field("wendrel_version"), agentVersionText());
    agent.reset();
  }
}

TEST_F(AgentSelfDiscoveryTest, RefusedDeclarationIsRetriedAfterOneTwoAndFourSeconds) {
  ASSERT_TRUE(sim->setFault(statusFault("/api/trellum/booter/declare", 499,
                                        "instance unknown to trellum", 3))
                  .ok());
  startAgent();
  ASSERT_TRUE(awaitOutput("Booter/declare successful"));

  std::vector<SimRequest> declarations = received("/api/trellum/booter/declare");
  ASSERT_EQ(declarations.size(), 4u);
  for (const SimRequest& r : declarations) {
    EXPECT_EQ(r.body, declarations.back().body) << "every attempt declares the same";
  }
  EXPECT_EQ(declarations.back().status, 204);
  expectBackOffPauses(declarations, {1, 2, 4});
  EXPECT_EQ(occurrences(agent->out(), " " + std::string(kTrellumText) + "\r\n"), 3u)
      << agent->out();
  EXPECT_EQ(received("/api/session/instance").size(), 1u) << "found once, declared four times";
}

TEST_F(AgentSelfDiscoveryTest, SelfCheckGivesUpAfterThreeFailedLookups) {
  ASSERT_TRUE(
      sim->setFault(statusFault("/api/session/instance", 503, "instance service down")).ok());
  startAgent({"-selfcheck"});
  std::optional<int> status = agent->wait(kAgentTimeout);
  const double ended = unixNow();

  ASSERT_EQ(status, 1) << agent->err();
  EXPECT_THAT(agent->err(),
              HasSubstr(" Self-check failed: Failed to find and declare self to platform: Finding "
                        "self href failed: 503 Service Unavailable\n"));
  std::vector<SimRequest> lookups = received("/api/session/instance");
  ASSERT_EQ(lookups.size(), 3u);
  expectBackOffPauses(lookups, {1, 2});
  // 4 s less the last request's way to the platform, which a loaded machine can slow.
  EXPECT_GE(ended - lookups[2].time, 0.6 * 4) << "the back-off sleeps after the last attempt too";
  EXPECT_TRUE(received("/api/trellum/").empty()) << "no declaration without the instance";
}

}  // namespace
}  // namespace wdl::e2e
