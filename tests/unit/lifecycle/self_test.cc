/*
 * Pins the strings that agentIdentity derives from an id and a secret, and checks that a Self can
 * give its agent id before it holds an instance, while the values read from the instance stay
 * empty until setInstance.
 */
#include "lifecycle/self.h"

#include <gtest/gtest.h>

namespace wdl::lifecycle {
namespace {

TEST(AgentIdentityTest, DigestOfIdStarSecretFollowedByTheClientId) {
  EXPECT_EQ(agentIdentity("client-42", "s3cret"),
            "px-instance-87552fe95996fedea24292dfcb2a4c012a8d47a1-client-42");
  // Same id with another secret: the suffix stays and the 40 hex digits change.
  EXPECT_EQ(agentIdentity("client-42", "other"),
            "px-instance-99e690bae48c6282499c95180736b03c9b1da478-client-42");
}

TEST(AgentIdentityTest, DiffersFromTheClientIdentityOfTheSameCredentials) {
  // The API client's identity for router replies digests the secret alone.
  EXPECT_NE(agentIdentity("client-42", "s3cret"),
            "px-instance-fef341f85d87439e7d91a2d465b9871ef66b5e98-client-42");
}

TEST(SelfTest, EmptyUntilTheInstanceIsFound) {
  Self self;
  self.setAgentId("id", "secret");
  EXPECT_EQ(self.agentId(), agentIdentity("id", "secret"));
  EXPECT_EQ(self.SelfHref(), "");
  EXPECT_FALSE(self.findCloudSpecificAttr().has_value());
  EXPECT_FALSE(self.instance().has_value());

  // The href comes from the link whose rel is "self"; both values asserted below are read from
  // this one Json.
  self.setInstance(
      pxclient::Instance(Json{{"links", {{{"rel", "self"}, {"href", "/api/clouds/1/instances/X"}}}},
                              {"cloud_specific_attributes", {{"a", 1}}}}));
  EXPECT_EQ(self.SelfHref(), "/api/clouds/1/instances/X");
  ASSERT_TRUE(self.findCloudSpecificAttr().has_value());
  EXPECT_EQ(*self.findCloudSpecificAttr(), (Json{{"a", 1}}));
}

}  // namespace
}  // namespace wdl::lifecycle
