// Counts of the datagrams and packets a station drops, by kind, and the
// rule for which drops get a log line of their own: the first ten of each
// kind, then none, so that a flood cannot fill the log.  The counts
// themselves are logged once a minute while they grow, and when the daemon
// stops.
#ifndef TQ_TQNETD_DROP_COUNTS_H_
#define TQ_TQNETD_DROP_COUNTS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tq::station {

enum class DropKind : size_t {
  kNotFromPeer,           // not from a peer's address, or a peer's name from another's
  kFailedAuthentication,  // unsealed, or a seal whose MAC is wrong
  kReplayed,              // a counter not newer than one already taken
  kMalformed,             // not a datagram
  kUndelivered,           // for another station, nobody to take it, not answered
};
constexpr size_t kDropKinds = 5;

class DropCounts {
 public:
  // Counts one drop; true when it is to be logged on its own.
  bool Add(DropKind kind);
  uint64_t Of(DropKind kind) const { return counts_[static_cast<size_t>(kind)]; }
  uint64_t Total() const;
  // "N dropped: a not from a peer, b failed authentication, c replayed,
  // d malformed, e undelivered".
  std::string Summary() const;

 private:
  std::array<uint64_t, kDropKinds> counts_{};
};

}  // namespace tq::station

#endif  // TQ_TQNETD_DROP_COUNTS_H_
