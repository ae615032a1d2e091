// The per-second budget of a station's answers and a file service's
// re-reads.
#include "wire/per_second_budget.h"

#include <gtest/gtest.h>

namespace tq::tqnet {
namespace {

TEST(PerSecondBudget, TakesTheLimitInASecondAndAfreshInTheNext) {
  PerSecondBudget budget;
  int taken = 0;
  for (int i = 0; i < 25; ++i) taken += budget.Take(100, 10) ? 1 : 0;
  EXPECT_EQ(taken, 10);
  EXPECT_EQ(budget.used, 10u) << "a use past the limit is not counted";
  EXPECT_TRUE(budget.Take(101, 10));
  EXPECT_EQ(budget.used, 1u);
}

}  // namespace
}  // namespace tq::tqnet
