// Whether a datagram that arrived on a socket of this station is taken: the
// one path that the daemon's listening socket and every session socket of
// the station decide by.  It answers, in this order:
//
//   1. Who sent it.  It must come from a configured peer's host; without a
//      key from a peer's exact listen address and port (the port is then
//      all that tells the peer's daemon from any other process of its
//      host).  Nothing else of a stranger's datagram is looked at.
//   2. Its size: one longer than the receive buffer was cut, and is no
//      datagram of the LAN.
//   3. With a key, its seal (wire/seal/datagram_seal.h): the MAC must hold, and
//      it must be sealed for this socket's port at the port it came from.
//   4. Its form (wire/station_datagram.h), and a kind this socket takes: a
//      session only packets; the daemon echoes too, and with a key the
//      epoch datagrams.
//   5. Its sender's name: from a peer's listen address, that peer's; from
//      another port of a peer's host (a program's session socket, sealed
//      only), a peer on that host.
//   6. With a key, its freshness (wire/replay_check.h): an epoch of this
//      receiver's current start, and a counter not taken before in the
//      window of that peer and epoch (epoch datagrams: their own window).
//      A counter that passes is used up.
//   7. Where it goes: this station.
//
// What comes after (the socket it is for, an echo's or an epoch
// datagram's meaning) is the daemon's and the session's own.
//
// Pure: bytes, an address, the receiver's state and a clock reading, no
// system call, no allocation, no lock (the caller holds what guards the
// replay check), nothing looked up but the receiver's own peer table.
#ifndef TQ_WIRE_SEAL_DATAGRAM_ACCEPTANCE_H_
#define TQ_WIRE_SEAL_DATAGRAM_ACCEPTANCE_H_

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "wire/seal/datagram_seal.h"
#include "wire/drop_kind.h"
#include "wire/replay_check.h"
#include "wire/station_datagram.h"

namespace tq::tqnet {

// A peer as a receiver knows it: its name and its listen address.
struct PeerAddress {
  std::string name;
  sockaddr_storage address{};
  socklen_t length = 0;
};

// What one receiving socket goes by.  A view: the seal, the peers and the
// replay check belong to its owner.
struct Receiver {
  const DatagramSeal* seal = nullptr;  // null: the LAN has no key
  std::string_view station;            // this station's name
  uint16_t port = 0;                   // this socket's own
  std::span<const PeerAddress> peers;
  ReplayCheck* replay = nullptr;       // with a key: this socket's epochs and windows, one per peer
  bool daemon = false;                 // the daemon's socket (takes echoes and epoch datagrams)
};

constexpr size_t kNoPeer = static_cast<size_t>(-1);

// The verdict on one datagram.
struct Acceptance {
  DropKind why = DropKind::kMalformed;  // when it is dropped
  const char* detail = "";              // the same for a log line
  // The sender, as far as it is known (kNoPeer: not yet), also for a drop.
  size_t peer = kNoPeer;
  // It came from the peer's listen address itself (its daemon), not from
  // another port of the peer's host (a program's session socket).
  bool from_listen = false;
  // With a key: its counter is the highest of that peer's so far (its
  // sender epoch is then the peer's newest).
  bool newest = false;
  Packet packet;    // taken: its message points into the bytes
  SealFields seal;  // with a key
};

// Decides on one datagram: `received` is the size recvfrom told (with
// MSG_TRUNC: more than `capacity` when it was cut), the bytes lie in
// `bytes` (capacity bytes) and are opened there.  now_us: the receiver's
// monotonic clock.  True when it is taken.
bool AcceptDatagram(const Receiver& receiver, uint8_t* bytes, size_t received, size_t capacity,
                    const sockaddr_storage& from, uint64_t now_us, Acceptance& verdict);

}  // namespace tq::tqnet

#endif  // TQ_WIRE_SEAL_DATAGRAM_ACCEPTANCE_H_
