// When the LAN device's wait spins before it sleeps: never on one CPU, and
// after a spin that found nothing only once the back-off's waits are over,
// the back-off doubling up to its bound and ending with a spin that paid.
#include "platform/wait_spin.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <vector>

namespace tq {
namespace {

// The waits of a run: 'h' a wait whose spin finds its event, 'm' one whose
// spin finds none; the result is which waits spun ('s') or slept at once
// ('-').  A wait that does not spin has no outcome of its spin.
std::string Waits(WaitSpin& spin, const std::string& outcomes, uint64_t now_us = 1) {
  std::string spun;
  for (char outcome : outcomes) {
    if (spin.Due(now_us)) {
      spun.push_back('s');
      spin.Spun(outcome == 'h');
    } else {
      spun.push_back('-');
    }
  }
  return spun;
}

TEST(WaitSpin, NeverSpinsOnOneCpu) {
  WaitSpin spin;
  spin.SetCpusForTest(1, 1);
  EXPECT_EQ(Waits(spin, "hhhh"), "----");
}

TEST(WaitSpin, SpinsWhileItPaysAndBacksOffAfterASpinThatFoundNothing) {
  WaitSpin spin;
  spin.SetCpusForTest(4, 1);
  EXPECT_EQ(Waits(spin, "hhh"), "sss");
  // A miss: the next 64 waits sleep at once, then a spin is tried again.
  EXPECT_EQ(Waits(spin, "m" + std::string(WaitSpin::kBackOffWaits, 'h') + "h"),
            "s" + std::string(WaitSpin::kBackOffWaits, '-') + "s");
  // That one paid: the back-off starts again from its first length.
  EXPECT_EQ(Waits(spin, "m" + std::string(WaitSpin::kBackOffWaits, 'h') + "m"),
            "s" + std::string(WaitSpin::kBackOffWaits, '-') + "s");
  // A second miss in a row doubles it.
  EXPECT_EQ(Waits(spin, std::string(2 * WaitSpin::kBackOffWaits, 'h') + "h"),
            std::string(2 * WaitSpin::kBackOffWaits, '-') + "s");
}

TEST(WaitSpin, TheBackOffDoublesWithEveryMissInARowUpToItsBound) {
  WaitSpin spin;
  spin.SetCpusForTest(2, 1);
  std::vector<uint32_t> skips;
  for (int misses = 0; misses < 9; ++misses) {
    uint32_t skipped = 0;
    while (!spin.Due(1)) ++skipped;
    spin.Spun(false);
    skips.push_back(skipped);
  }
  EXPECT_EQ(skips, (std::vector<uint32_t>{0, 64, 128, 256, 512, 1024, 2048, 4096, 4096}));
  static_assert(WaitSpin::kBackOffWaits == 64 && WaitSpin::kMostBackOffWaits == 4096);
}

// The CPUs are looked at again after a while: a process moved to one CPU
// (taskset) stops spinning, one given more starts again.
TEST(WaitSpin, LooksAtTheCpusAgainAfterAWhile) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  WaitSpin spin;
  spin.SetCpusForTest(1, 1);
  EXPECT_FALSE(spin.Due(1 + WaitSpin::kCpuLookUs - 1));
  EXPECT_EQ(spin.Due(1 + WaitSpin::kCpuLookUs), CPU_COUNT(&allowed) > 1);
}

}  // namespace
}  // namespace tq
