// The one drawing of the tests' faults, driven by a clock of the test's
// own: what is sent at once, what waits and when it is due, and that a
// seed repeats a run.
#include "wire/fault_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tq::tqnet {
namespace {

constexpr int64_t kMs = 1000000;

struct Sent {
  int to;
  uint8_t byte;
  bool operator==(const Sent&) const = default;
};

// Datagrams 0..count-1 put through a plan at 1 ms apart; then the clock
// runs on until every delayed copy has gone.  What was sent, in order.
std::vector<Sent> PutThrough(const FaultChances& chances, uint64_t seed, int count, FaultFigures* figures = nullptr) {
  FaultPlan<int> plan;
  plan.Configure(chances, seed);
  std::vector<Sent> sent;
  auto send = [&](const int& to, const uint8_t* bytes, size_t size) {
    EXPECT_EQ(size, 1u);
    sent.push_back({to, bytes[0]});
    return true;
  };
  int64_t now = 1;
  for (int i = 0; i < count; ++i, now += kMs) {
    plan.SendDue(now, send);
    const uint8_t byte = static_cast<uint8_t>(i);
    EXPECT_TRUE(plan.Put(now, 7, &byte, 1, send));
  }
  while (plan.NextDue() != 0) {
    EXPECT_GE(plan.NextDue(), now - kMs) << "a copy due in the past was not sent";
    now = plan.NextDue();
    plan.SendDue(now, send);
  }
  if (figures != nullptr) *figures = plan.figures();
  return sent;
}

TEST(FaultPlan, WithoutFaultsEveryDatagramGoesOnceInOrderAndIsNotCounted) {
  FaultFigures figures;
  const std::vector<Sent> sent = PutThrough({}, 1, 50, &figures);
  ASSERT_EQ(sent.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(sent[size_t(i)], (Sent{7, uint8_t(i)}));
  EXPECT_EQ(figures.datagrams, 0u);
}

TEST(FaultPlan, ChancesOfNoneAndAll) {
  struct Case {
    uint32_t drop, duplicate;
    size_t sent;
    uint64_t dropped, duplicated;
  };
  for (const Case& c : {Case{1000000000u, 0, 0, 40, 0}, Case{0, 1000000000u, 80, 0, 40},
                        Case{1000000000u, 1000000000u, 0, 40, 0}}) {
    FaultFigures figures;
    const std::vector<Sent> sent = PutThrough({c.drop, c.duplicate, 0, 0}, 3, 40, &figures);
    EXPECT_EQ(sent.size(), c.sent) << c.drop << " " << c.duplicate;
    EXPECT_EQ(figures.datagrams, 40u);
    EXPECT_EQ(figures.dropped, c.dropped);
    EXPECT_EQ(figures.duplicated, c.duplicated);
    if (c.sent == 80) {
      for (size_t i = 0; i < 80; ++i) EXPECT_EQ(sent[i].byte, i / 2);
    }
  }
}

TEST(FaultPlan, TheSeedRepeatsTheRunAndAnotherSeedDoesNot) {
  const FaultChances chances{Billionths(0.2), Billionths(0.1), 0, 30};
  const std::vector<Sent> first = PutThrough(chances, 20240611, 400);
  EXPECT_EQ(PutThrough(chances, 20240611, 400), first);
  EXPECT_NE(PutThrough(chances, 20240612, 400), first);
  // Roughly a fifth lost, a tenth doubled: nowhere near none or all.
  EXPECT_GT(first.size(), 250u);
  EXPECT_LT(first.size(), 400u);
}

TEST(FaultPlan, DelayedCopiesWaitTheirTimeAndOvertakeEachOther) {
  FaultPlan<int> plan;
  plan.Configure({0, 0, 5, 20}, 11);
  std::vector<uint8_t> sent;
  auto send = [&](const int&, const uint8_t* bytes, size_t) {
    sent.push_back(bytes[0]);
    return true;
  };
  for (uint8_t i = 0; i < 30; ++i) EXPECT_TRUE(plan.Put(1000 * kMs, 0, &i, 1, send));
  EXPECT_TRUE(sent.empty()) << "every copy waits at least 5 ms";
  EXPECT_EQ(plan.figures().delayed, 30u);
  EXPECT_GE(plan.NextDue(), 1005 * kMs);
  plan.SendDue(1005 * kMs - 1, send);
  EXPECT_TRUE(sent.empty());
  plan.SendDue(1025 * kMs, send);
  ASSERT_EQ(sent.size(), 30u);
  EXPECT_EQ(plan.NextDue(), 0);
  bool reordered = false;
  for (size_t i = 1; i < sent.size(); ++i) reordered |= sent[i] < sent[i - 1];
  EXPECT_TRUE(reordered) << "jitter of 0 to 20 ms reorders 30 datagrams sent at once";
}

TEST(FaultPlan, AFullQueueDropsAndCountsAndAFailedSendIsCounted) {
  FaultPlan<int> plan;
  plan.Configure({0, 0, 1, 0}, 5);
  auto fail = [](const int&, const uint8_t*, size_t) { return false; };
  const uint8_t byte = 1;
  for (size_t i = 0; i < FaultPlan<int>::kMaxWaiting + 3; ++i) EXPECT_TRUE(plan.Put(kMs, 0, &byte, 1, fail));
  EXPECT_EQ(plan.figures().overflowed, 3u);
  plan.SendDue(2 * kMs, fail);
  EXPECT_EQ(plan.figures().failed, FaultPlan<int>::kMaxWaiting);
  // A copy that goes at once and fails is the caller's to know.
  plan.Configure({0, 1000000000u, 0, 0}, 5);
  EXPECT_FALSE(plan.Put(kMs, 0, &byte, 1, fail));
}

TEST(FaultPlan, BillionthsOfAProbability) {
  EXPECT_EQ(Billionths(0), 0u);
  EXPECT_EQ(Billionths(-1), 0u);
  EXPECT_EQ(Billionths(0.2), 200000000u);
  EXPECT_EQ(Billionths(1), 1000000000u);
  EXPECT_EQ(Billionths(3), 1000000000u);
}

}  // namespace
}  // namespace tq::tqnet
