// The log's budget per kind of line, on a clock of the test's own.
#include "tqnetd/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tq::station {
namespace {

constexpr uint64_t kMinute = LogLimiter::kIntervalMs;

struct Recorder {
  std::vector<std::string> lines;
  LogLimiter limiter{[this](const char* line) { lines.emplace_back(line); }};
};

const char kRegistered[] = "socket %s registered";
const char kDropped[] = "dropped: %s";

// A flood of one kind over three minutes (20,000 lines, as many device
// commands give) leaves ten lines of its own and one summary per minute;
// the summaries add up to every line left out and show the last in full.
TEST(LogLimiterTest, AFloodOfOneKindGivesABoundedNumberOfLinesThatKeepItsCounts) {
  Recorder r;
  const uint64_t flood = 20000;
  for (uint64_t n = 0; n < flood; ++n) {
    std::string line = "socket x registered by session " + std::to_string(n + 1);
    r.limiter.Offer(kRegistered, line.c_str(), n * 3 * kMinute / flood);
  }
  r.limiter.Roll(3 * kMinute, true);

  uint64_t own = 0, left_out = 0, summaries = 0;
  for (const std::string& line : r.lines) {
    size_t at = line.find(" lines like this one left out: ");
    if (at == std::string::npos) {
      ++own;
    } else {
      ++summaries;
      left_out += std::stoull(line.substr(0, at));
    }
  }
  EXPECT_EQ(own, 3 * LogLimiter::kLinesPerKind);
  EXPECT_EQ(summaries, 3u);
  EXPECT_EQ(own + left_out, flood);
  // The last minute holds the lines 13,334 to 19,999 (from 0): 6,666, ten
  // of them logged on their own.
  EXPECT_EQ(r.lines.back(), "6656 lines like this one left out: socket x registered by session 20000");
}

TEST(LogLimiterTest, KindsWithinTheBudgetAreLoggedAsTheyCome) {
  Recorder r;
  for (int n = 0; n < 10; ++n) {
    r.limiter.Offer(kRegistered, "a", 0);
    r.limiter.Offer(kDropped, "b", 1);
  }
  r.limiter.Offer(kDropped, "b, the eleventh", 2);
  ASSERT_EQ(r.lines.size(), 20u);
  EXPECT_EQ(r.lines[0], "a");
  EXPECT_EQ(r.lines[19], "b");

  // The next minute brings the summary of the one kind that went over,
  // and a budget of ten anew.
  r.limiter.Offer(kRegistered, "a, a minute later", kMinute);
  ASSERT_EQ(r.lines.size(), 22u);
  EXPECT_EQ(r.lines[20], "1 line like this one left out: b, the eleventh");
  EXPECT_EQ(r.lines[21], "a, a minute later");

  // A minute with nothing left out has no summary.
  r.limiter.Roll(5 * kMinute);
  r.limiter.Roll(5 * kMinute, true);
  EXPECT_EQ(r.lines.size(), 22u);
}

// The minutes are whole minutes from the first line on: a quiet stretch
// moves neither where they begin nor what a budget counts.  After two and a
// half quiet minutes the lines fall in the minute [2, 3): the eleventh is
// left out until 3:00 exactly, and at 3:00 the summary comes and a budget
// of ten anew.
TEST(LogLimiterTest, AQuietStretchDoesNotShiftTheMinutes) {
  Recorder r;
  r.limiter.Offer(kRegistered, "first", 0);
  const uint64_t quiet = 2 * kMinute + kMinute / 2;
  for (int n = 0; n < 10; ++n) r.limiter.Offer(kDropped, "b", quiet);
  r.limiter.Offer(kDropped, "b, left out", quiet);
  r.limiter.Offer(kDropped, "b, left out too", 3 * kMinute - 1);
  ASSERT_EQ(r.lines.size(), 11u);
  r.limiter.Offer(kDropped, "b, in the next minute", 3 * kMinute);
  ASSERT_EQ(r.lines.size(), 13u);
  EXPECT_EQ(r.lines[11], "2 lines like this one left out: b, left out too");
  EXPECT_EQ(r.lines[12], "b, in the next minute");
  for (int n = 0; n < 9; ++n) r.limiter.Offer(kDropped, "b", 3 * kMinute + 1);
  EXPECT_EQ(r.lines.size(), 22u) << "the new minute's budget is ten";
}

}  // namespace
}  // namespace tq::station
