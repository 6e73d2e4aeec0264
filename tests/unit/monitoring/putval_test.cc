/*
 * Checks the PUTVAL line that makePutval builds from one measurement: host id and metric, interval
 * in seconds, then the time and the values joined by colons. A measurement without values gives an
 * empty string and not a line without data.
 */
#include "monitoring/putval.h"

#include <gtest/gtest.h>

namespace wdl::monitoring {
namespace {

Clock::WallTime at(int64_t seconds) { return Clock::WallTime(std::chrono::seconds(seconds)); }

TEST(Putval, Lines) {
  struct Case {
    Measurement m;
    std::string want;
  };
  // Time is cut to whole seconds, so 999 ms more changes nothing. Values keep all their digits but
  // take an exponent from a million up: 654321 stays, 1e6 becomes 1e+06.
  const Case cases[] = {
      {{"interface-Ethernet/if_octets", at(1700000000), {12345678, 654321}},
       "PUTVAL AB-12345678/interface-Ethernet/if_octets interval=20 1700000000:1.2345678e+07:654321\n"},
      {{"memory/memory-free", at(1700000000), {2147483648.0}},
       "PUTVAL AB-12345678/memory/memory-free interval=20 1700000000:2.147483648e+09\n"},
      {{"cpu-0/cpu-idle", at(1700000000) + std::chrono::milliseconds(999), {20}},
       "PUTVAL AB-12345678/cpu-0/cpu-idle interval=20 1700000000:20\n"},
      {{"x/y", at(5), {0.25, 123456, 1e6, 5e-5, 0, -1.5}},
       "PUTVAL AB-12345678/x/y interval=20 5:0.25:123456:1e+06:5e-05:0:-1.5\n"},
      {{"memory/percent-mem", at(1700000000), {}}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(makePutval("AB-12345678", c.m, std::chrono::seconds(20)), c.want) << c.m.Metric;
  }
}

}  // namespace
}  // namespace wdl::monitoring
