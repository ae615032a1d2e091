// Why a station drops a datagram: one set of kinds for the daemon's socket
// and for every session socket, in the order the acceptance path
// (wire/seal/datagram_acceptance.h) asks its questions, then what the daemon and
// the sessions find after it.  The daemon counts and shows them
// (`tqnetd status`, its log), a session counts them for the program.
#ifndef TQ_WIRE_DROP_KIND_H_
#define TQ_WIRE_DROP_KIND_H_

#include <cstddef>
#include <cstdint>

namespace tq::tqnet {

enum class DropKind : uint8_t {
  kNotAPeer,      // from no peer's host (without a key: no peer's address and port)
  kMalformed,     // not a datagram of the LAN, or of a kind this socket does not take
  kUnsealed,      // a plain datagram on a LAN with a key
  kBadSeal,       // sealed, but its MAC does not hold (another key, altered, an older seal)
  kWrongPort,     // sealed for another port than this socket's, or at another than it came from
  kWrongName,     // from a peer's host under a name that is not a peer of that host
  kStale,         // for no current epoch of this receiver: from before its start, or held back
  kReplayed,      // a counter taken before, or below the window
  kOtherStation,  // for another station
  kUndelivered,   // nobody here took it: no socket bound, a client behind, no answer
  kUnasked,       // a reply to no request of this station's (epoch, echo)
  kOverBudget,    // a request beyond the answers a peer gets a second (epoch, echo)
};
constexpr size_t kDropKinds = 12;

}  // namespace tq::tqnet

#endif  // TQ_WIRE_DROP_KIND_H_
