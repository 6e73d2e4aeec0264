#include "docker/levels.h"

#include <gtest/gtest.h>

namespace wdl::docker {
namespace {

TEST(DockerLevels, NamesAndLevels) {
  EXPECT_EQ(dockerFeatureNameList(), "all|none|tags");
  struct Case {
    const char* name;
    int level;  // -1: not a level name
  };
  for (const Case& c : {Case{"ALL", LevelAll}, Case{"Tags", LevelTags}, Case{"none", LevelNone},
                        Case{"some", -1}, Case{"", -1}, Case{"all|none", -1}, Case{" all", -1}}) {
    EXPECT_EQ(dockerLevelOf(c.name), c.level) << c.name;
    EXPECT_EQ(isDockerFeatureName(c.name), c.level >= 0) << c.name;
  }
  EXPECT_EQ(dockerLevelName(LevelAll), "all");
  EXPECT_EQ(dockerLevelName(LevelNone), "none");
  EXPECT_EQ(dockerLevelName(7), "");
}

}  // namespace
}  // namespace wdl::docker
