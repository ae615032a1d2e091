// The counters that keep replays out: which a receiver takes from a sender.
#include "wire/replay_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace tq::tqnet {
namespace {

// Counters a receiver is offered from one sender, in order, and which it
// takes.
struct FreshCase {
  const char* name;
  std::vector<int64_t> offsets;  // counter minus the receiver's start
  std::vector<ReplayCheck::Freshness> verdicts;
};
void PrintTo(const FreshCase& c, std::ostream* os) { *os << c.name; }

// The receiver's start, in microseconds.
constexpr uint64_t kStart = 5'000'000'000'000;

class FreshnessTest : public ::testing::Test, public ::testing::WithParamInterface<FreshCase> {};

using F = ReplayCheck::Freshness;
constexpr int64_t kSlack = static_cast<int64_t>(kFirstCounterSlack);

TEST_P(FreshnessTest, OnlyNewerCountersAreTaken) {
  ReplayCheck receiver(kStart);
  const uint64_t start = kStart;
  const FreshCase& c = GetParam();
  ASSERT_EQ(c.offsets.size(), c.verdicts.size());
  for (size_t i = 0; i < c.offsets.size(); ++i) {
    EXPECT_EQ(receiver.Check("PC02", start + c.offsets[i]), c.verdicts[i]) << "counter " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FreshnessTest,
    ::testing::Values(
        FreshCase{"Growing", {5, 6, 1000}, {F::kFresh, F::kFresh, F::kFresh}},
        FreshCase{"Duplicate", {5, 5}, {F::kFresh, F::kReplayed}},
        FreshCase{"Overtaken", {7, 6, 8}, {F::kFresh, F::kReplayed, F::kFresh}},
        FreshCase{"SenderStartedEarlier", {-kSlack, -kSlack + 1}, {F::kFresh, F::kFresh}},
        FreshCase{"RecordedBeforeTheStart", {-kSlack - 1, 3}, {F::kBeforeStart, F::kFresh}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplayCheckTest, EachSenderHasItsOwnCounter) {
  ReplayCheck receiver(kStart);
  EXPECT_EQ(receiver.Check("PC02", kStart + 100), F::kFresh);
  EXPECT_EQ(receiver.Check("PC03", kStart + 50), F::kFresh);
  EXPECT_EQ(receiver.Check("PC03", kStart + 50), F::kReplayed);
  EXPECT_EQ(receiver.Check("PC02", kStart + 99), F::kReplayed);
}

}  // namespace
}  // namespace tq::tqnet
