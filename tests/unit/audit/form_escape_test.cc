/*
 * Checks that appendFormEscaped adds to the end of its output string and agrees with queryEscape
 * on all 256 byte values and on 100,000 random bytes.
 */
#include "audit/form_escape.h"

#include <gtest/gtest.h>

#include <random>

#include "base/escape.h"

namespace wdl::audit {
namespace {

// The in-place escaper must stay byte for byte what queryEscape produces.
TEST(AuditFormEscapeTest, MatchesQueryEscapeForEveryByteAndAcrossBlocks) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  std::string out = "prefix=";
  appendFormEscaped(out, all);
  EXPECT_EQ(out, "prefix=" + queryEscape(all));

  // The fixed seed gives the same bytes on each run, so a mismatch can be reproduced.
  std::mt19937 rng(5);
  std::string big(100'000, ' ');
  for (char& c : big) c = static_cast<char>(rng());
  out.clear();
  appendFormEscaped(out, big);
  EXPECT_EQ(out, queryEscape(big));

  // out is not cleared between the next two calls, so the leading x must survive both.
  out = "x";
  appendFormEscaped(out, "");
  EXPECT_EQ(out, "x");
  appendFormEscaped(out, "a b&c=d%e\n\xc3\xa9");
  EXPECT_EQ(out, "xa+b%26c%3Dd%25e%0A%C3%A9");
}

}  // namespace
}  // namespace wdl::audit
