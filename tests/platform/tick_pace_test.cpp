// The TickCounter's count as the LAN device keeps it: down by one at every
// tick boundary while above 0, a value the program writes counted from the
// moment it is written, and the time left until the counter runs out.
#include "platform/tick_pace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tq {
namespace {

constexpr uint64_t kMs = 1000;

// One step: at `at_us` the program stores `store` (when not -1), then the
// device counts, and the counter reads `reads`.
struct Step {
  uint64_t at_us;
  int store;
  uint16_t reads;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(TickPace, CountsDownOnTheBoundariesAndNeverBelowZero) {
  // A 10 ms pace from 0.
  const Case cases[] = {
      {"a wait of 20 ticks runs out after 20 boundaries",
       {{5 * kMs, 20, 20}, {9 * kMs, -1, 20}, {10 * kMs, -1, 19}, {95 * kMs, -1, 11}, {199 * kMs, -1, 1},
        {200 * kMs, -1, 0}, {900 * kMs, -1, 0}}},
      {"ticks before a store do not count against it",
       {{0, 3, 3}, {50 * kMs, -1, 0}, {500 * kMs, 20, 20}, {509 * kMs, -1, 20}, {510 * kMs, -1, 19}}},
      {"a store of the value the counter holds counts on",
       {{0, 20, 20}, {35 * kMs, -1, 17}, {35 * kMs, 17, 17}, {40 * kMs, -1, 16}}},
      {"a count many ticks late stops at 0", {{0, 2, 2}, {10000 * kMs, -1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    alignas(2) uint16_t counter = 0;
    TickPace pace;
    pace.Start(&counter, 10, 0);
    for (const Step& s : c.steps) {
      if (s.store >= 0) counter = static_cast<uint16_t>(s.store);
      pace.Count(s.at_us);
      EXPECT_EQ(counter, s.reads) << "at " << s.at_us / kMs << " ms";
    }
  }
}

TEST(TickPace, SaysHowLongUntilTheCounterRunsOut) {
  alignas(2) uint16_t counter = 0;
  TickPace pace;
  EXPECT_EQ(pace.MsUntilDue(0), tqnet::kDefaultTickMs) << "nothing counted yet: a tick of a station's default pace";
  pace.Start(&counter, 10, 0);
  pace.Count(3 * kMs);
  EXPECT_EQ(pace.MsUntilDue(3 * kMs), 7) << "at 0, until the next tick";
  counter = 20;
  pace.Count(3 * kMs);
  EXPECT_EQ(pace.MsUntilDue(3 * kMs), 197) << "until the 20th boundary";
  pace.Count(150500);
  EXPECT_EQ(counter, 5);
  EXPECT_EQ(pace.MsUntilDue(150500), 50) << "rounded up to whole milliseconds";
  // A new pace from a daemon that started anew: the counter keeps its value.
  pace.SetPeriod(20, 151 * kMs);
  EXPECT_EQ(counter, 5);
  pace.Count(171 * kMs);
  EXPECT_EQ(counter, 4);
}

}  // namespace
}  // namespace tq
