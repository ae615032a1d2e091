// Which sealed datagrams (wire/seal/datagram_seal.h) a station takes: those that
// carry an epoch of this very start of the receiver that is young enough,
// and a counter not taken before.
//
// Epochs.  A receiver draws a random 64-bit epoch at its start and a new
// one every kEpochLifetime; it hands its current epoch to its peers in
// every datagram it sends them and, asked with a nonce, in an epoch reply
// (wire/peer_epoch.h).  A sender seals each datagram with the receiver's
// epoch as it last learned it.  The receiver takes a datagram only when it
// carries its current epoch, or the one before it for kEpochGrace after
// that was replaced.  So
//   - a datagram recorded before the receiver restarted is never taken
//     after it (the new start's epochs are new random numbers, and nothing
//     of the old start is kept);
//   - a datagram is taken at most kMaxDatagramAge after it was sealed: it
//     was sealed after its epoch was drawn (the sender could not know it
//     before), and that epoch is taken for at most kEpochLifetime +
//     kEpochGrace after.  Both are measured on the receiver's own
//     monotonic clock: the stations' clocks need not agree at all.
//
// Counters.  Per peer and per epoch the receiver keeps a sliding window
// (wire/replay_window.h): within it each counter is taken once.  A new
// epoch starts with an empty window, so a sender whose counters went back
// (its clock set back across its restart) is heard again once the receiver
// has moved to its next epoch.
//
// Epoch traffic.  Epoch requests, replies and notices carry no epoch of
// the receiver's that it could check (a request asks for it, a notice
// comes when the sender's knowledge of it failed), so their counters have a
// window of their own per peer (CheckEpochTraffic): a recorded one is taken
// once, and a replay of it costs nothing.  That window starts empty at each
// rotation, so that a sender whose counters went back can always ask
// again; a recording is thus taken at most once per epoch of the receiver.
//
// Bytes only: the caller hands in the time and the random epochs, and peers
// are named by their index in the station's table (nothing is looked up).
#ifndef TQ_WIRE_REPLAY_CHECK_H_
#define TQ_WIRE_REPLAY_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wire/replay_window.h"

namespace tq::tqnet {

constexpr uint64_t kEpochLifetimeUs = 10ull * 1000 * 1000;
constexpr uint64_t kEpochGraceUs = 5ull * 1000 * 1000;
// The longest a datagram can be held back and still be taken: 15 s.
constexpr uint64_t kMaxDatagramAgeUs = kEpochLifetimeUs + kEpochGraceUs;

class ReplayCheck {
 public:
  // peers: how many senders there are; epoch: the first epoch (not 0),
  // drawn at now_us (the receiver's monotonic clock, microseconds).
  ReplayCheck(size_t peers, uint64_t epoch, uint64_t now_us);

  // The epoch to hand the peers now.
  uint64_t epoch() const { return current_; }
  // Whether the current epoch has lived its time; the caller then draws a
  // new random epoch and calls Rotate.
  bool RotationDue(uint64_t now_us) const { return now_us - issued_ >= kEpochLifetimeUs; }
  void Rotate(uint64_t new_epoch, uint64_t now_us);

  enum class Freshness {
    kNewest,       // taken, the highest counter of the peer so far
    kFresh,        // taken, one that arrived after a later one
    kReplayed,     // its counter was taken before
    kBelowWindow,  // its counter is more than kReplayWindow below the highest
    kStaleEpoch,   // not an epoch of this start, or one past its time
  };
  // Whether an authentic datagram from peer, sealed with to_epoch and
  // counter, is to be taken (and, when it is, records the counter).
  Freshness Check(size_t peer, uint64_t to_epoch, uint64_t counter, uint64_t now_us);
  // The same for an epoch request, reply or notice: never kStaleEpoch.
  Freshness CheckEpochTraffic(size_t peer, uint64_t counter);

 private:
  struct Windows {
    ReplayWindow current, previous, epoch_traffic;
  };
  static Freshness Judge(ReplayWindow::Verdict verdict);
  uint64_t current_;
  uint64_t issued_;
  uint64_t previous_ = 0;  // 0: none
  uint64_t retired_ = 0;   // when previous_ stopped being current
  std::vector<Windows> windows_;
};

}  // namespace tq::tqnet

#endif  // TQ_WIRE_REPLAY_CHECK_H_
