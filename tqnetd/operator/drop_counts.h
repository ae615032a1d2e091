// Counts of the datagrams and packets a station drops, by kind
// (wire/drop_kind.h), the words a person reads for each kind (the status
// report's and the log's), and the rule for which drops get a log line of
// their own: the first ten of each kind, then none, so that a flood cannot
// fill the log.  The counts themselves are logged once a minute while they
// grow, and when the daemon stops.
#ifndef TQ_TQNETD_OPERATOR_DROP_COUNTS_H_
#define TQ_TQNETD_OPERATOR_DROP_COUNTS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/drop_kind.h"

namespace tq::station {

using tqnet::DropKind;
using tqnet::kDropKinds;

// "not a peer", "wrong name", ...: what `tqnetd status` and the log call
// the kind, and what the troubleshooting texts explain.
const char* DropWords(DropKind kind);

// "1 not a peer, 2 replayed": the kinds that happened, in the kinds' order;
// empty when none did.
std::string DropList(const std::array<uint64_t, kDropKinds>& counts);

class DropCounts {
 public:
  // Counts one drop; true when it is to be logged on its own.
  bool Add(DropKind kind);
  uint64_t Of(DropKind kind) const { return counts_[static_cast<size_t>(kind)]; }
  uint64_t Total() const;
  // "N dropped: a not a peer, b replayed" (the kinds that happened), or
  // "0 dropped".
  std::string Summary() const;

 private:
  std::array<uint64_t, kDropKinds> counts_{};
};

}  // namespace tq::station

#endif  // TQ_TQNETD_OPERATOR_DROP_COUNTS_H_
