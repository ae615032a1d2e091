/*
 * Marks taken counters as bits in a ring of words, one word per block of 64 counters, and clears
 * words as the highest counter moves on.
 */
#include "wire/replay_window.h"

namespace tq::tqnet {

ReplayWindow::Verdict ReplayWindow::Take(uint64_t counter) {
  const uint64_t block = counter / kWordBits;
  const uint64_t bit = uint64_t{1} << (counter % kWordBits);
  if (!any_ || counter > highest_) {
    const uint64_t top_block = highest_ / kWordBits;
    // A jump of 33 or more blocks would pass over every word; from block 5 to 7 only words 6 and 7
    // are cleared.
    if (!any_ || block - top_block >= kWords) {
      bits_.fill(0);
    } else {
      for (uint64_t b = top_block + 1; b <= block; ++b) bits_[b % kWords] = 0;
    }
    any_ = true;
    highest_ = counter;
    bits_[block % kWords] |= bit;
    return Verdict::kNewest;
  }
  if (highest_ - counter > kReplayWindow) return Verdict::kBelowWindow;
  uint64_t& word = bits_[block % kWords];
  if ((word & bit) != 0) return Verdict::kSeen;
  word |= bit;
  return Verdict::kTaken;
}

void ReplayWindow::Reset() {
  bits_.fill(0);
  highest_ = 0;
  any_ = false;
}

}  // namespace tq::tqnet
