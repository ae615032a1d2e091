// Which counters of sealed datagrams (wire/datagram_seal.h) a station takes.
//
// The receiver keeps, per sender, the highest counter it has taken, and
// drops every datagram whose counter is not above it: a replay, a
// duplicate, or one overtaken by a later datagram.  The transfer repeats
// what goes unanswered, so a dropped duplicate or straggler costs nothing
// but a retry.  Before it has taken any datagram of a sender (after its own
// start) it takes only counters from at most kFirstCounterSlack before its
// start, so a datagram recorded earlier cannot be replayed to a station
// that has just restarted (stations' clocks must agree to within that).
#ifndef TQ_WIRE_REPLAY_CHECK_H_
#define TQ_WIRE_REPLAY_CHECK_H_

#include <cstdint>
#include <map>
#include <string>

namespace tq::tqnet {

// Ten minutes, in microseconds.
constexpr uint64_t kFirstCounterSlack = 600ull * 1000 * 1000;

class ReplayCheck {
 public:
  // start_us: the receiver's start, in microseconds of the real-time clock.
  explicit ReplayCheck(uint64_t start_us) : start_(start_us) {}

  enum class Freshness { kFresh, kReplayed, kBeforeStart };
  // Whether a counter of an authentic datagram from sender is to be taken;
  // kFresh records it as the sender's highest.
  Freshness Check(const std::string& sender, uint64_t counter);

 private:
  uint64_t start_;
  std::map<std::string, uint64_t> highest_;
};

}  // namespace tq::tqnet

#endif  // TQ_WIRE_REPLAY_CHECK_H_
