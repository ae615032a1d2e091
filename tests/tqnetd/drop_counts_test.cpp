// Counting drops, and which of them get a log line of their own.
#include "tqnetd/drop_counts.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tq::station {
namespace {

// A flood adds no line of its own past the first ten: the summary of the
// counts, once a minute, says how many there were.
TEST(DropCountsTest, TheFirstTenOfAKindAreLoggedThenNone) {
  DropCounts counts;
  std::vector<uint64_t> logged;
  for (uint64_t n = 1; n <= 3000; ++n) {
    if (counts.Add(DropKind::kNotAPeer)) logged.push_back(n);
  }
  EXPECT_EQ(logged, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // Another kind has a count and a budget of its own.
  EXPECT_TRUE(counts.Add(DropKind::kReplayed));
  EXPECT_EQ(counts.Of(DropKind::kNotAPeer), 3000u);
  EXPECT_EQ(counts.Of(DropKind::kReplayed), 1u);
  EXPECT_EQ(counts.Total(), 3001u);
}

TEST(DropCountsTest, TheSummaryNamesTheKindsThatHappened) {
  DropCounts counts;
  EXPECT_EQ(counts.Summary(), "0 dropped");
  counts.Add(DropKind::kOverBudget);
  counts.Add(DropKind::kUnsealed);
  counts.Add(DropKind::kUnsealed);
  counts.Add(DropKind::kUndelivered);
  EXPECT_EQ(counts.Summary(), "4 dropped: 2 unsealed, 1 undelivered, 1 over budget");
}

// Every kind has words of its own: a person can tell each why from every
// other.
TEST(DropCountsTest, EveryKindHasWordsOfItsOwn) {
  std::set<std::string> words;
  for (size_t k = 0; k < kDropKinds; ++k) {
    const std::string w = DropWords(static_cast<DropKind>(k));
    EXPECT_FALSE(w.empty() || w == "?") << "kind " << k;
    EXPECT_TRUE(words.insert(w).second) << w << " twice";
  }
}

}  // namespace
}  // namespace tq::station
