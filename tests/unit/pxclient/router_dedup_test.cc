#include "pxclient/router_dedup.h"

#include <gtest/gtest.h>

namespace wdl::pxclient {
namespace {

TEST(MessageDedupTest, SameIdOrAnEarlierDeliveryIsADuplicate) {
  MessageDedup dedup;
  EXPECT_FALSE(dedup.isDuplicate("a", {}));
  EXPECT_TRUE(dedup.isDuplicate("a", {}));
  // A redelivery under a new id that names the first delivery.
  EXPECT_TRUE(dedup.isDuplicate("b", {"x", "a"}));
  // ... and its own id is now known as well.
  EXPECT_TRUE(dedup.isDuplicate("b", {}));
  // Tries that were never seen do not make a duplicate.
  EXPECT_FALSE(dedup.isDuplicate("c", {"never-seen"}));
  // A message naming itself among its tries is a duplicate: its id is recorded first.
  EXPECT_TRUE(dedup.isDuplicate("d", {"d"}));
}

TEST(MessageDedupTest, KeepsTheHundredMostRecentIds) {
  MessageDedup dedup;
  EXPECT_FALSE(dedup.isDuplicate("first", {}));
  for (int i = 0; i < 99; ++i) EXPECT_FALSE(dedup.isDuplicate("id-" + std::to_string(i), {}));
  EXPECT_EQ(dedup.size(), 100u);
  EXPECT_TRUE(dedup.isDuplicate("first", {}));  // still one of the last 100
  EXPECT_FALSE(dedup.isDuplicate("the-101st", {}));
  EXPECT_EQ(dedup.size(), 100u);
  EXPECT_FALSE(dedup.isDuplicate("first", {}));  // forgotten, so handled again
  EXPECT_TRUE(dedup.isDuplicate("the-101st", {}));
}

TEST(MessageDedupTest, VeryLongIdsAreTold) {
  MessageDedup dedup;
  std::string huge(1 << 20, 'x');
  EXPECT_FALSE(dedup.isDuplicate(huge, {}));
  EXPECT_TRUE(dedup.isDuplicate(huge, {}));
  EXPECT_FALSE(dedup.isDuplicate(huge + "y", {}));
}

}  // namespace
}  // namespace wdl::pxclient
