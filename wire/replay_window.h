// The sliding window of counters that a receiver keeps per sender (as
// IPsec and WireGuard do, laid out as in RFC 6479): of the counters up to
// kReplayWindow below the highest one taken, each is taken once; a counter
// seen before, or one below the window, is not.  Counters may arrive in any
// order within the window: several senders of one station share one
// sequence, and a LAN reorders.
//
// A plain value (an array of words and the highest counter): no allocation,
// nothing looked up, the same work for every counter.
#ifndef TQ_WIRE_REPLAY_WINDOW_H_
#define TQ_WIRE_REPLAY_WINDOW_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace tq::tqnet {

constexpr uint64_t kReplayWindow = 2048;

class ReplayWindow {
 public:
  enum class Verdict {
    kNewest,       // taken, and the highest so far
    kTaken,        // taken, below the highest but inside the window
    kSeen,         // taken before: a replay or a duplicate
    kBelowWindow,  // more than kReplayWindow below the highest
  };
  // Whether the counter of an authentic datagram is to be taken; a counter
  // taken is marked as seen.
  Verdict Take(uint64_t counter);
  void Reset();
  bool empty() const { return !any_; }
  uint64_t highest() const { return highest_; }

 private:
  static constexpr size_t kWordBits = 64;
  // One word more than the window, so that moving on clears whole words and
  // the window still holds kReplayWindow counters below the highest.
  static constexpr size_t kWords = kReplayWindow / kWordBits + 1;
  std::array<uint64_t, kWords> bits_{};
  uint64_t highest_ = 0;
  bool any_ = false;
};

}  // namespace tq::tqnet

#endif  // TQ_WIRE_REPLAY_WINDOW_H_
