// The tick: what one count does to a counter the program waits on.
#include "tqnetd/tick.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tq::station {
namespace {

TEST(TickTest, CountsDownAndStopsAtZero) {
  struct Case {
    uint16_t start;
    uint64_t ticks;
    uint16_t after;
  };
  const Case cases[] = {
      {20, 1, 19}, {20, 5, 15}, {3, 5, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 0},
      {20, 0, 20}, {65535, 1, 65534}, {65535, uint64_t(1) << 40, 0},
  };
  for (const Case& c : cases) {
    alignas(2) uint16_t counter = c.start;
    CountDown(&counter, c.ticks);
    EXPECT_EQ(counter, c.after) << c.start << " less " << c.ticks;
  }
}

}  // namespace
}  // namespace tq::station
