// The timings of docs/protocol.md's epochs and echo, each against the
// constant the code names and against what the code does at that value.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/protocol/protocol_doc.h"
#include "tqnetd/operator/echo.h"
#include "wire/peer_epoch.h"
#include "wire/replay_check.h"
#include "wire/replay_window.h"

namespace tq::protocol_doc {
namespace {

using namespace tq::tqnet;

// Compares the document's epoch and echo timings with the constants, then tries the code at the
// documented values. EpochTimings maps each row's name to its constant and, for most rows, to a
// function that drives a fresh ReplayCheck, PeerEpoch or ReplayWindow. Those that concern time
// look one microsecond before the limit and exactly at it, which pins down on which side the limit
// itself falls. No clock is read: times are passed in, counted from kT0.
constexpr uint64_t kT0 = 50'000'000;
constexpr uint64_t kEpochA = 0xA;
constexpr uint64_t kEpochB = 0xB;

// What a row is checked against. A row whose behaves is null has its value compared with the
// constant and nothing more.
struct Timing {
  uint64_t constant;                      // what the code names it
  bool duration;                          // microseconds; else a count
  std::function<void(uint64_t)> behaves;  // checks the code at the document's value
};

// Each row of "Epoch timings", with what the code must do at its value.
std::map<std::string, Timing> EpochTimings() {
  return {
      {"epoch lifetime",
       {kEpochLifetimeUs, true,
        [](uint64_t life) {
          ReplayCheck check(1, kEpochA, kT0);
          EXPECT_FALSE(check.RotationDue(kT0 + life - 1));
          // The lifetime is over at its very last microsecond: at kT0 + life the rotation is due,
          // not one later.
          EXPECT_TRUE(check.RotationDue(kT0 + life));
        }}},
      {"previous epoch's grace",
       {kEpochGraceUs, true,
        [](uint64_t grace) {
          ReplayCheck check(1, kEpochA, kT0);
          check.Rotate(kEpochB, kT0 + kEpochLifetimeUs);
          // The grace of the old epoch counts from the rotation, not from the start of that epoch.
          const uint64_t retired = kT0 + kEpochLifetimeUs;
          EXPECT_EQ(check.Check(0, kEpochA, 1, retired + grace - 1), ReplayCheck::Freshness::kNewest);
          // Counter 2 has not been used before, so the refusal can come from the epoch's age alone
          // and not from a repeated counter.
          EXPECT_EQ(check.Check(0, kEpochA, 2, retired + grace), ReplayCheck::Freshness::kStaleEpoch);
        }}},
      {"longest age",
       {kMaxDatagramAgeUs, true,
        [](uint64_t age) {
          ReplayCheck check(1, kEpochA, kT0);  // never rotated: its epoch lives out its age
          EXPECT_EQ(check.Check(0, kEpochA, 1, kT0 + age - 1), ReplayCheck::Freshness::kNewest);
          EXPECT_EQ(check.Check(0, kEpochA, 2, kT0 + age), ReplayCheck::Freshness::kStaleEpoch);
        }}},
      {"refresh",
       {kEpochRefreshUs, true,
        [](uint64_t refresh) {
          PeerEpoch epoch;
          epoch.Confirm(kEpochA, kT0);
          EXPECT_EQ(epoch.ForSending(kT0 + refresh - 1), PeerEpoch::Plan::kSend);
          // From here on the epoch is still good for sending, but a new answer is asked for
          // alongside. Only at the trust limit, tested below, are datagrams held back.
          EXPECT_EQ(epoch.ForSending(kT0 + refresh), PeerEpoch::Plan::kSendAndAsk);
        }}},
      {"trust",
       {kEpochTrustUs, true,
        [](uint64_t trust) {
          PeerEpoch epoch;
          epoch.Confirm(kEpochA, kT0);
          EXPECT_EQ(epoch.ForSending(kT0 + trust - 1), PeerEpoch::Plan::kSendAndAsk);
          EXPECT_EQ(epoch.ForSending(kT0 + trust), PeerEpoch::Plan::kHoldAndAsk);
          EXPECT_EQ(PeerEpoch().ForSending(kT0), PeerEpoch::Plan::kHoldAndAsk);  // never confirmed
        }}},
      {"ask interval",
       {kAskIntervalUs, true,
        [](uint64_t interval) {
          PeerEpoch epoch;
          // A peer that was never asked may be asked at once; the interval applies between one
          // question and the next.
          ASSERT_TRUE(epoch.AskDue(kT0));
          epoch.Ask(7, kT0);
          EXPECT_FALSE(epoch.AskDue(kT0 + interval - 1));
          EXPECT_TRUE(epoch.AskDue(kT0 + interval));
        }}},
      {"nonce lifetime",
       {kNonceLifetimeUs, true,
        [](uint64_t life) {
          PeerEpoch in_time;
          const uint64_t nonce = in_time.Ask(7, kT0);
          EXPECT_TRUE(in_time.Answer(nonce, kEpochA, kT0 + life - 1));
          EXPECT_FALSE(in_time.Answer(nonce, kEpochA, kT0 + life - 1)) << "a nonce answers once";
          // A second PeerEpoch is needed because the answer above has used up the nonce of the
          // first.
          PeerEpoch late;
          late.Ask(7, kT0);
          EXPECT_FALSE(late.Answer(7, kEpochA, kT0 + life));
        }}},
      {"held datagrams", {kHeldDatagramsPerPeer, false, nullptr}},
      {"held for", {kHeldDatagramLifetimeUs, true, nullptr}},
      {"epoch answers", {kEpochAnswersPerSecond, false, nullptr}},
      {"replay window",
       {kReplayWindow, false,
        [](uint64_t window) {
          ReplayWindow counters;
          const uint64_t highest = 1'000'000;
          // The highest counter must be taken first, since the window hangs down from it. With a
          // window of w, 1,000,000 - w is still inside and is taken once, while 1,000,000 - w - 1
          // is below.
          ASSERT_EQ(counters.Take(highest), ReplayWindow::Verdict::kNewest);
          EXPECT_EQ(counters.Take(highest - window), ReplayWindow::Verdict::kTaken);
          EXPECT_EQ(counters.Take(highest - window), ReplayWindow::Verdict::kSeen);
          EXPECT_EQ(counters.Take(highest - window - 1), ReplayWindow::Verdict::kBelowWindow);
        }}},
  };
}

TEST(EpochTimingsTable, EveryTimingIsTheCodesAndTheCodeKeepsIt) {
  const std::map<std::string, Timing> timings = EpochTimings();
  const Table table = TableUnder("Epoch timings");
  ASSERT_EQ(table.size(), timings.size());
  for (size_t row = 0; row < table.size(); ++row) {
    const std::string name = table.Cell(row, "Timing");
    const auto found = timings.find(name);
    ASSERT_NE(found, timings.end()) << "a timing the test does not know: " << name;
    const Timing& timing = found->second;
    const std::string cell = table.Cell(row, "Value");
    // A cell that cannot be read becomes 0 and shows up as a wrong value in the comparison.
    const uint64_t value = (timing.duration ? Microseconds(cell) : Integer(cell)).value_or(0);
    EXPECT_EQ(value, timing.constant) << name;
    if (timing.behaves) {
      SCOPED_TRACE(name);
      // The function gets the value from the document and not the constant, so the document's
      // number itself is put to the test.
      timing.behaves(value);
    }
  }
}

TEST(EchoTable, TheMessageTheBudgetAndTheProbesTime) {
  const Table table = TableUnder("The echo");
  ASSERT_EQ(table.size(), 3u);
  std::map<std::string, std::string> rules;
  for (size_t row = 0; row < table.size(); ++row) rules[table.Cell(row, "Echo rule")] = table.Cell(row, "Value");
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(Integer(rules["message"]), station::kEchoMessageSize);

  const uint64_t answers = Integer(rules["answers per peer a second"]).value_or(0);
  EXPECT_EQ(answers, station::Echo::kAnswersPerSecond);
  station::Echo echo(1);
  // Uses up the budget of peer 0 within one second. The time is in milliseconds here, so 3999
  // still belongs to that second and 4000 opens the next.
  for (uint64_t i = 0; i < answers; ++i) EXPECT_TRUE(echo.MayAnswer(0, 3000)) << "answer " << i;
  EXPECT_FALSE(echo.MayAnswer(0, 3999));
  EXPECT_TRUE(echo.MayAnswer(0, 4000));  // the next second
  // Peer 1 is asked about an earlier time than peer 0 was just before, which works because each
  // peer's budget is counted separately.
  EXPECT_TRUE(echo.MayAnswer(1, 3999));  // another peer

  const uint64_t probe = Microseconds(rules["probe's time"]).value_or(0);
  EXPECT_EQ(probe, station::Echo::kProbeUs);
  ASSERT_TRUE(echo.Begin(5, 0, 1, kT0).has_value());
  std::vector<station::Echo::Probe> expired;
  // One microsecond short of its time the probe must still be waiting; the next call, exactly at
  // that time, has to hand it over.
  echo.Expired(kT0 + probe - 1, expired);
  EXPECT_TRUE(expired.empty());
  echo.Expired(kT0 + probe, expired);
  EXPECT_EQ(expired.size(), 1u);
}

}  // namespace
}  // namespace tq::protocol_doc
