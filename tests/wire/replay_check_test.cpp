// What keeps replays out: the window of counters per sender, the epochs of
// a receiver's start and their age, and what a sender knows of them.
#include "wire/replay_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "wire/peer_epoch.h"
#include "wire/replay_window.h"

namespace tq::tqnet {
namespace {

using V = ReplayWindow::Verdict;

// All counters go to one window in the order listed, and verdicts[i] is the answer due to
// counters[i], so both lists need the same length.
struct WindowCase {
  const char* name;
  std::vector<int64_t> counters;  // offsets from a base
  std::vector<V> verdicts;
};
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class ReplayWindowTest : public ::testing::TestWithParam<WindowCase> {};

constexpr int64_t kW = static_cast<int64_t>(kReplayWindow);

TEST_P(ReplayWindowTest, TakesEachCounterInsideTheWindowOnce) {
  const WindowCase& c = GetParam();
  ASSERT_EQ(c.counters.size(), c.verdicts.size());
  // The first base is a multiple of every power of two up to 2^40, the second lies 37 past a
  // multiple of 4096. The same offsets thus fall at different alignments, and a verdict that hung
  // on alignment would show.
  for (uint64_t base : {uint64_t{1} << 40, uint64_t{5'000'000'000'000} + 37}) {
    ReplayWindow window;
    for (size_t i = 0; i < c.counters.size(); ++i) {
      EXPECT_EQ(window.Take(base + uint64_t(c.counters[i])), c.verdicts[i]) << "counter " << i << " base " << base;
    }
  }
}

// The window reaches back kReplayWindow from the newest counter, that end included: with kW
// newest, 0 is still taken; with kW + 1 newest, it is below. In
// MovingOnKeepsTheCountersStillInside the newest becomes 100 + kW + 64, and 101 + 64 lies kW - 1
// behind it, so it is inside and, not having come before, taken. The names become test names and
// must be unique.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplayWindowTest,
    ::testing::Values(
        WindowCase{"Growing", {0, 1, 1000}, {V::kNewest, V::kNewest, V::kNewest}},
        WindowCase{"Duplicate", {5, 5}, {V::kNewest, V::kSeen}},
        WindowCase{"ReorderedEachTakenOnce",
                   {10, 7, 9, 8, 7, 9, 11, 8},
                   {V::kNewest, V::kTaken, V::kTaken, V::kTaken, V::kSeen, V::kSeen, V::kNewest, V::kSeen}},
        // A counter overtaken by kReplayWindow later ones is still inside.
        WindowCase{"TheWindowsLastCounter", {kW, 0, 0}, {V::kNewest, V::kTaken, V::kSeen}},
        WindowCase{"JustBelowTheWindow", {kW + 1, 0}, {V::kNewest, V::kBelowWindow}},
        WindowCase{"FarBelow", {10 * kW, 3}, {V::kNewest, V::kBelowWindow}},
        // Moving on clears what the window no longer holds, and keeps what
        // it still does.
        WindowCase{"MovingOnKeepsTheCountersStillInside",
                   {100, 100 + kW - 1, 100, 101, 100 + kW + 64, 101 + 64},
                   {V::kNewest, V::kNewest, V::kSeen, V::kTaken, V::kNewest, V::kTaken}},
        WindowCase{"AJumpFarAheadForgetsAll", {3, 3 + 100 * kW, 3 + 100 * kW - 5, 3},
                   {V::kNewest, V::kNewest, V::kTaken, V::kBelowWindow}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplayWindowTest, EveryCounterOfAShuffledRunIsTakenOnce) {
  ReplayWindow window;
  const uint64_t base = 777'000'000;
  // Each run of 2048 counters, backwards: all inside the window of its last.
  for (int run = 0; run < 3; ++run) {
    // The runs adjoin without overlap: run 0 covers base to base + kReplayWindow - 1, and run 1
    // starts right above. Offering the top first moves the window once per run; the rest arrive
    // late.
    const uint64_t top = base + uint64_t(run + 1) * kReplayWindow - 1;
    for (uint64_t i = 0; i < kReplayWindow; ++i) {
      EXPECT_NE(window.Take(top - i), V::kSeen) << run << " " << i;
    }
    // A sample offered again, at 0, 97, 194 and so on behind the top; the first offer has marked
    // each.
    for (uint64_t i = 0; i < kReplayWindow; i += 97) EXPECT_EQ(window.Take(top - i), V::kSeen);
  }
}

// ---- epochs --------------------------------------------------------------

constexpr uint64_t kStart = 1'000'000'000;  // the receiver's monotonic clock
// Only equality matters for these values. They differ from each other and from 0, which stands for
// no epoch.
constexpr uint64_t kFirst = 0xe1, kSecond = 0xe2, kThird = 0xe3;
using F = ReplayCheck::Freshness;

TEST(ReplayCheckTest, OnlyThisStartsEpochsAreTaken) {
  ReplayCheck receiver(2, kFirst, kStart);
  EXPECT_EQ(receiver.epoch(), kFirst);
  EXPECT_EQ(receiver.Check(0, kFirst, 10, kStart + 1), F::kNewest);
  EXPECT_EQ(receiver.Check(0, kFirst, 10, kStart + 2), F::kReplayed);
  EXPECT_EQ(receiver.Check(0, kFirst, 9, kStart + 3), F::kFresh);
  // Counters 11, 12 and 13 are above those taken so far, so only the epoch or the peer index can
  // be the ground for refusing them.
  EXPECT_EQ(receiver.Check(0, 0, 11, kStart + 3), F::kStaleEpoch) << "no epoch";
  EXPECT_EQ(receiver.Check(0, 0xbad, 12, kStart + 3), F::kStaleEpoch) << "an epoch of no start of this one";
  EXPECT_EQ(receiver.Check(5, kFirst, 13, kStart + 3), F::kStaleEpoch) << "no such peer";
  // A restart: a new receiver with a new epoch takes nothing of the old one.
  ReplayCheck restarted(2, kSecond, kStart + 10);
  EXPECT_EQ(restarted.Check(0, kFirst, 20, kStart + 11), F::kStaleEpoch);
  EXPECT_EQ(restarted.Check(0, kSecond, 10, kStart + 11), F::kNewest) << "counters of the new epoch start anew";
}

TEST(ReplayCheckTest, EachPeerHasItsOwnWindow) {
  ReplayCheck receiver(2, kFirst, kStart);
  EXPECT_EQ(receiver.Check(0, kFirst, 100, kStart), F::kNewest);
  EXPECT_EQ(receiver.Check(1, kFirst, 100, kStart), F::kNewest);
  EXPECT_EQ(receiver.Check(1, kFirst, 100, kStart), F::kReplayed);
  EXPECT_EQ(receiver.Check(0, kFirst, 99, kStart), F::kFresh);
}

// A datagram is taken at most kMaxDatagramAge after its epoch was drawn,
// and so after it was sealed, however late the receiver rotates.
struct AgeCase {
  const char* name;
  uint64_t rotate_at;  // 0: never rotated
  uint64_t epoch;      // of the datagram
  uint64_t at;         // when it arrives
  F verdict;
};
void PrintTo(const AgeCase& c, std::ostream* os) { *os << c.name; }
class EpochAgeTest : public ::testing::TestWithParam<AgeCase> {};

TEST_P(EpochAgeTest, TakesOnlyYoungEnoughEpochs) {
  const AgeCase& c = GetParam();
  ReplayCheck receiver(1, kFirst, kStart);
  if (c.rotate_at != 0) {
    // A nonzero rotate_at must be a time when rotation is due; the table's earliest is kStart +
    // kLife. The caller asks, then hands in the next epoch itself.
    ASSERT_TRUE(receiver.RotationDue(c.rotate_at));
    receiver.Rotate(kSecond, c.rotate_at);
  }
  EXPECT_EQ(receiver.Check(0, c.epoch, 42, c.at), c.verdict);
}

constexpr uint64_t kLife = kEpochLifetimeUs, kGrace = kEpochGraceUs;
// kFirst, drawn at kStart, ends at kStart + kLife + kGrace whether or not a rotation took place,
// and that instant is already too late. PreviousOfALateRotation rotates 10 us before this end and
// still finds the epoch stale; a grace counted from the rotation would have kept it alive for
// nearly kGrace more.
INSTANTIATE_TEST_SUITE_P(
    Table, EpochAgeTest,
    ::testing::Values(
        AgeCase{"CurrentWithinItsLife", 0, kFirst, kStart + kLife - 1, F::kNewest},
        AgeCase{"CurrentNotRotatedPastItsBound", 0, kFirst, kStart + kLife + kGrace, F::kStaleEpoch},
        AgeCase{"PreviousWithinTheGrace", kStart + kLife, kFirst, kStart + kLife + kGrace - 1, F::kNewest},
        AgeCase{"PreviousAfterTheGrace", kStart + kLife, kFirst, kStart + kLife + kGrace, F::kStaleEpoch},
        AgeCase{"PreviousOfALateRotation", kStart + kLife + kGrace - 10, kFirst, kStart + kLife + kGrace,
                F::kStaleEpoch},
        AgeCase{"TheNewEpoch", kStart + kLife, kSecond, kStart + kLife + 1, F::kNewest}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplayCheckTest, TwoRotationsLeaveTheFirstEpochBehind) {
  ReplayCheck receiver(1, kFirst, kStart);
  receiver.Rotate(kSecond, kStart + kLife);
  EXPECT_EQ(receiver.Check(0, kFirst, 1, kStart + kLife + 1), F::kNewest);
  EXPECT_EQ(receiver.Check(0, kSecond, 1, kStart + kLife + 2), F::kNewest) << "a window per epoch";
  // Now kThird is current and kSecond the previous one, while kFirst drops out. Had kSecond's
  // window not moved with it, counter 1, taken before the rotation, could be taken a second time.
  receiver.Rotate(kThird, kStart + 2 * kLife);
  EXPECT_EQ(receiver.Check(0, kFirst, 2, kStart + 2 * kLife + 1), F::kStaleEpoch);
  EXPECT_EQ(receiver.Check(0, kSecond, 1, kStart + 2 * kLife + 1), F::kReplayed) << "its window moved along";
  EXPECT_EQ(receiver.Check(0, kSecond, 2, kStart + 2 * kLife + 1), F::kNewest);
}

// Epoch requests and notices carry no epoch of the receiver's: their
// counters are taken once each in a window of their own, apart from the
// datagrams' windows, and from the next epoch on a sender whose counters
// went back is heard again.
TEST(ReplayCheckTest, EpochTrafficIsTakenOnceInAWindowOfItsOwn) {
  ReplayCheck receiver(2, kFirst, kStart);
  EXPECT_EQ(receiver.CheckEpochTraffic(0, 5000), F::kNewest);
  EXPECT_EQ(receiver.CheckEpochTraffic(0, 5000), F::kReplayed) << "a recorded request, sent again";
  EXPECT_EQ(receiver.CheckEpochTraffic(0, 4999), F::kFresh);
  EXPECT_EQ(receiver.CheckEpochTraffic(0, 5000 - kReplayWindow - 1), F::kBelowWindow);
  EXPECT_EQ(receiver.CheckEpochTraffic(1, 5000), F::kNewest) << "each peer its own";
  EXPECT_EQ(receiver.Check(0, kFirst, 5000, kStart), F::kNewest) << "apart from the datagrams' window";
  EXPECT_EQ(receiver.CheckEpochTraffic(2, 1), F::kReplayed) << "no such peer";
  receiver.Rotate(kSecond, kStart + kEpochLifetimeUs);
  // A window that still held 5000 could not call 10 the newest, so the rotation must have emptied
  // it.
  EXPECT_EQ(receiver.CheckEpochTraffic(0, 10), F::kNewest) << "counters that went back, after a rotation";
}

// ---- what a sender knows -------------------------------------------------

using Plan = PeerEpoch::Plan;

TEST(PeerEpochTest, HoldsAndAsksUntilTheEpochIsKnown) {
  PeerEpoch peer;
  const uint64_t t = 50'000'000;
  EXPECT_EQ(peer.ForSending(t), Plan::kHoldAndAsk);
  EXPECT_TRUE(peer.AskDue(t));
  // Ask is handed a candidate nonce and returns the one to use, which is the candidate only while
  // no earlier nonce is still live.
  const uint64_t nonce = peer.Ask(0xabc, t);
  EXPECT_EQ(nonce, 0xabcu);
  EXPECT_FALSE(peer.AskDue(t + 1)) << "one request per interval";
  EXPECT_TRUE(peer.AskDue(t + kAskIntervalUs));
  // 0xdef is set aside: with the nonce unchanged, a slow reply to the first request still matches
  // after the second.
  EXPECT_EQ(peer.Ask(0xdef, t + kAskIntervalUs), nonce) << "asked again with the same nonce";
  EXPECT_FALSE(peer.Answer(0x123, kFirst, t + 10)) << "a reply to no request of ours";
  EXPECT_EQ(peer.ForSending(t + 10), Plan::kHoldAndAsk);
  // The matching reply sets the epoch and uses up the nonce, which is why the same nonce with
  // kSecond is refused below.
  EXPECT_TRUE(peer.Answer(nonce, kFirst, t + 10));
  EXPECT_EQ(peer.epoch(), kFirst);
  EXPECT_EQ(peer.ForSending(t + 10), Plan::kSend);
  EXPECT_FALSE(peer.Answer(nonce, kSecond, t + 20)) << "a nonce is used once: a recorded reply is not taken";
  EXPECT_EQ(peer.epoch(), kFirst);
}

TEST(PeerEpochTest, AnOldNonceIsNotAnswered) {
  PeerEpoch peer;
  const uint64_t t = 50'000'000;
  const uint64_t nonce = peer.Ask(0xabc, t);
  EXPECT_FALSE(peer.Answer(nonce, kFirst, t + kNonceLifetimeUs));
  EXPECT_EQ(peer.Ask(0xdef, t + kNonceLifetimeUs), 0xdefu) << "a new nonce once the old one lived its time";
}

TEST(PeerEpochTest, ConfirmedEpochsAreTrustedForAWhile) {
  PeerEpoch peer;
  const uint64_t t = 50'000'000;
  peer.Confirm(kFirst, t);
  // The age since Confirm picks the plan: below kEpochRefreshUs send, from there on send and ask,
  // from kEpochTrustUs on hold until the epoch is confirmed anew. Each limit belongs to the later
  // step.
  EXPECT_EQ(peer.ForSending(t + kEpochRefreshUs - 1), Plan::kSend);
  EXPECT_EQ(peer.ForSending(t + kEpochRefreshUs), Plan::kSendAndAsk);
  EXPECT_EQ(peer.ForSending(t + kEpochTrustUs), Plan::kHoldAndAsk);
  // An epoch confirmed at the very end of its life is used for less than kEpochTrustUs more, while
  // the receiver takes it for kEpochGraceUs more. Raising the trust above the grace would let
  // datagrams go out that are stale on arrival.
  EXPECT_LT(kEpochTrustUs, kEpochGraceUs) << "a trusted epoch is still taken after any rotation";
  peer.Confirm(kSecond, t + kEpochTrustUs);
  EXPECT_EQ(peer.ForSending(t + kEpochTrustUs), Plan::kSend);
  // Doubt keeps the epoch in use, so datagrams still go out; only the asking is brought forward.
  peer.Doubt();
  EXPECT_EQ(peer.ForSending(t + kEpochTrustUs), Plan::kSendAndAsk) << "a notice makes it ask at once";
  EXPECT_TRUE(peer.AskDue(t + kEpochTrustUs));
}

}  // namespace
}  // namespace tq::tqnet
