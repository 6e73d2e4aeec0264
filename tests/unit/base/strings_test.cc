#include "base/strings.h"

#include <gtest/gtest.h>

#include "base/proxy_password.h"

namespace wdl {
namespace {

TEST(ReplaceAllTest, Cases) {
  const struct {
    const char *text, *what, *with, *want;
  } cases[] = {
      {"a-b-c", "-", "+", "a+b+c"},
      {"aaa", "a", "aa", "aaaaaa"},  // replaced text is not scanned again
      {"abab", "ab", "", ""},
      {"text", "", "x", "text"},
      {"secret and secret", "secret", "...", "... and ..."},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    replaceAll(text, c.what, c.with);
    EXPECT_EQ(text, c.want) << c.text << " / " << c.what;
  }
}

TEST(ReplacePasswordTest, HidesOnlyThePassword) {
  EXPECT_EQ(replacePassword("http://u:p@proxy:3128"), "http://u:...@proxy:3128");
  EXPECT_EQ(replacePassword("u:p@proxy:3128"), "u:...@proxy:3128");
  EXPECT_EQ(replacePassword("proxy:3128"), "proxy:3128");
}

}  // namespace
}  // namespace wdl
