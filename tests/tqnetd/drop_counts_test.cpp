// Counting drops, and which of them get a log line of their own.
#include "tqnetd/drop_counts.h"

#include <gtest/gtest.h>

#include <vector>

namespace tq::station {
namespace {

// A flood adds no line of its own past the first ten: the summary of the
// counts, once a minute, says how many there were.
TEST(DropCountsTest, TheFirstTenOfAKindAreLoggedThenNone) {
  DropCounts counts;
  std::vector<uint64_t> logged;
  for (uint64_t n = 1; n <= 3000; ++n) {
    if (counts.Add(DropKind::kNotFromPeer)) logged.push_back(n);
  }
  EXPECT_EQ(logged, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // Another kind has a count and a budget of its own.
  EXPECT_TRUE(counts.Add(DropKind::kReplayed));
  EXPECT_EQ(counts.Of(DropKind::kNotFromPeer), 3000u);
  EXPECT_EQ(counts.Of(DropKind::kReplayed), 1u);
  EXPECT_EQ(counts.Total(), 3001u);
}

TEST(DropCountsTest, TheSummaryNamesEveryKind) {
  DropCounts counts;
  EXPECT_EQ(counts.Summary(),
            "0 dropped: 0 not from a peer, 0 failed authentication, 0 replayed, 0 malformed, 0 undelivered");
  counts.Add(DropKind::kFailedAuthentication);
  counts.Add(DropKind::kFailedAuthentication);
  counts.Add(DropKind::kMalformed);
  counts.Add(DropKind::kUndelivered);
  EXPECT_EQ(counts.Summary(),
            "4 dropped: 0 not from a peer, 2 failed authentication, 0 replayed, 1 malformed, 1 undelivered");
}

}  // namespace
}  // namespace tq::station
