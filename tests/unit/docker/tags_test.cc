/*
 * Pins down the exact text of the tags built for the engine, its containers and its images, and of
 * the prefixes that select them for replacement. Image ids and the id in a prefix lose the part up
 * to the first colon, as idHash does it.
 */
#include "docker/tags.h"

#include <gtest/gtest.h>

namespace wdl::docker {
namespace {

TEST(DockerTags, IdHash) {
  EXPECT_EQ(idHash("sha256:abc"), "abc");
  EXPECT_EQ(idHash("abc"), "abc");
  EXPECT_EQ(idHash("a:b:c"), "b:c");
  EXPECT_EQ(idHash(""), "");
}

TEST(DockerTags, Forms) {
  // 8369733632 / 1048576 = 7982 MiB, written before the CPU count although the struct has it
  // after.
  EXPECT_EQ(instanceTag(EngineInfo{"ENGINE", 4, 8369733632}), "px_docker:host=[\"ENGINE\",7982,4]");
  // Names are written as they are, without escaping.
  EXPECT_EQ(instanceTag(EngineInfo{"A\"<b>", 1, 1048575}), "px_docker:host=[\"A\"<b>\",0,1]");

  ContainerDetails web{"0123abcd", "/web", "sha256:abc", 536870912, 0, 50000};
  // 536870912 bytes are 512 MiB, and the quota of 50000 is divided by 1000 to give 50.
  EXPECT_EQ(containerTag(web), "px_docker:c-0123abcd=[\"/web\",\"abc\",512,50]");
  EXPECT_EQ(containerPrefix("sha256:0123"), "px_docker:c-0123=");

  // A reservation counts when it is above 0 and below the limit; the result is then cut to whole
  // MiB.
  struct Limit {
    int64_t memory, reservation, quota;
    const char* want;
  } limits[] = {
      {536870912, 268435456, 0, "[\"/web\",\"abc\",256,0]"},   // reservation below the limit
      {268435456, 536870912, 0, "[\"/web\",\"abc\",256,0]"},   // reservation above: the limit
      {0, 268435456, 0, "[\"/web\",\"abc\",0,0]"},             // no limit: reservation not below
      {536870912, -5, 1999, "[\"/web\",\"abc\",512,1]"},       // negative reservation ignored
      {1048575, 0, 999, "[\"/web\",\"abc\",0,0]"},             // fractions dropped
  };
  for (const Limit& l : limits) {
    ContainerDetails c{"0123abcd", "/web", "sha256:abc", l.memory, l.reservation, l.quota};
    EXPECT_EQ(containerTag(c), std::string("px_docker:c-0123abcd=") + l.want)
        << l.memory << " " << l.reservation;
  }

  EXPECT_EQ(imageTag("sha256:ff", {"nginx:1.9", "nginx:latest"}),
            "px_docker:i-ff=[\"nginx:1.9\",\"nginx:latest\"]");
  EXPECT_EQ(imageTag("sha256:ff", {"<none>:<none>"}), "px_docker:i-ff=[]");
  EXPECT_EQ(imageTag("sha256:ff", {}), "px_docker:i-ff=[]");
  EXPECT_EQ(imageTag("ff", {"a<b>&\"c\":1"}),
            "px_docker:i-ff=[\"a\\u003cb\\u003e\\u0026\\\"c\\\":1\"]");
  EXPECT_EQ(imagePrefix("sha256:ff"), "px_docker:i-ff=");
}

}  // namespace
}  // namespace wdl::docker
