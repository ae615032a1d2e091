// What a sender knows of one receiver's epoch (wire/replay_check.h), and
// when it asks for it.
//
// A sender learns a receiver's epoch in two ways, neither of which an old
// recording can fake:
//   - from the sender-epoch field of a datagram of the receiver that it has
//     taken itself (so one that was fresh, and the newest of that peer);
//   - from an epoch reply (datagram kind 4) that gives back the nonce of
//     the sender's own epoch request (kind 3), a random number that lives
//     until it is answered, at most kNonceLifetime.
// A receiver that drops a datagram for its epoch answers with an epoch
// notice (kind 5), at a bounded rate: the sender then asks at once.  A
// notice tells nothing but "ask"; a recorded one costs a request.
//
// Sending: with an epoch confirmed within kEpochRefresh the datagram goes
// out at once (the steady state: every reply of the receiver confirms it,
// so the block path gains no round trip); confirmed within kEpochTrust it
// goes out and the sender asks besides; older, or none, and the sender
// holds the datagram and asks, and sends it when the reply comes (one round
// trip after a start or a long silence).
#ifndef TQ_WIRE_PEER_EPOCH_H_
#define TQ_WIRE_PEER_EPOCH_H_

#include <cstddef>
#include <cstdint>

#include "wire/replay_check.h"

namespace tq::tqnet {

// The message of an epoch request and reply.
constexpr size_t kEpochNonceSize = 8;

constexpr uint64_t kEpochRefreshUs = 2ull * 1000 * 1000;
// Below the receiver's grace: an epoch confirmed that recently is still
// taken, however the receiver's rotation fell.
constexpr uint64_t kEpochTrustUs = kEpochGraceUs - 1000ull * 1000;
constexpr uint64_t kAskIntervalUs = 200ull * 1000;
constexpr uint64_t kNonceLifetimeUs = 1000ull * 1000;
// What a sender holds for a receiver whose epoch it is asking for: so many
// datagrams, each at most this long (the transfer repeats what goes
// unanswered).
constexpr size_t kHeldDatagramsPerPeer = 4;
constexpr uint64_t kHeldDatagramLifetimeUs = 1000ull * 1000;
// Epoch replies a receiver gives one peer a second, and as many notices
// besides.
constexpr uint32_t kEpochAnswersPerSecond = 20;

class PeerEpoch {
 public:
  enum class Plan { kSend, kSendAndAsk, kHoldAndAsk };
  Plan ForSending(uint64_t now_us) const;
  // The receiver's epoch to seal with (0: none known).
  uint64_t epoch() const { return epoch_; }

  // The epoch field of a datagram of the peer that was taken as its newest.
  void Confirm(uint64_t epoch, uint64_t now_us);
  // An epoch notice: what is known is to be asked again.
  void Doubt() { doubted_ = true; }

  // Whether an epoch request is to go out now (one is wanted and none went
  // out within kAskIntervalUs).
  bool AskDue(uint64_t now_us) const;
  // The nonce of the request to send now: the one outstanding, or
  // fresh_nonce (random, not 0) when there is none or it has lived its time.
  uint64_t Ask(uint64_t fresh_nonce, uint64_t now_us);
  // An epoch reply: taken (true) only when it gives back the outstanding
  // nonce, which is then used up.
  bool Answer(uint64_t nonce, uint64_t epoch, uint64_t now_us);

 private:
  uint64_t epoch_ = 0;
  uint64_t confirmed_ = 0;
  bool doubted_ = false;
  uint64_t nonce_ = 0;
  uint64_t nonce_made_ = 0;
  uint64_t asked_ = 0;
  bool asked_ever_ = false;
};

}  // namespace tq::tqnet

#endif  // TQ_WIRE_PEER_EPOCH_H_
