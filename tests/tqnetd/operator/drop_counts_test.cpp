// Counting drops, and which of them get a log line of their own.
#include "tqnetd/operator/drop_counts.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/whole_files.h"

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

// Whatever kind the status shows, the troubleshooting texts explain: the
// daemon's table of them, the manual page's list, and the README's
// troubleshooting.
TEST(DropCountsTest, EveryKindIsExplainedWhereTheStatusIsExplained) {
  const std::string source = TQ_SOURCE_DIR;
  const std::string daemon = testing::ReadWholeFile(source + "/tqnetd/README.md");
  const std::string manual = testing::ReadWholeFile(source + "/docs/man/tqnetd.8");
  const std::string readme = testing::ReadWholeFile(source + "/README.md");
  ASSERT_FALSE(daemon.empty() || manual.empty() || readme.empty());
  const std::string troubleshooting = readme.substr(readme.find("## Troubleshooting"));
  for (size_t k = 0; k < kDropKinds; ++k) {
    const std::string words = DropWords(static_cast<DropKind>(k));
    EXPECT_NE(daemon.find("| `" + words + "` |"), std::string::npos) << words << " in tqnetd/README.md";
    EXPECT_NE(manual.find(".B " + words + "\n"), std::string::npos) << words << " in docs/man/tqnetd.8";
    EXPECT_NE(troubleshooting.find("`" + words + "`"), std::string::npos) << words << " in README.md";
  }
}

}  // namespace
}  // namespace tq::station
