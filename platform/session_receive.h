// The receiving path of a session socket, one datagram at a time, without
// the socket: what the POSIX LAN device does with each datagram that
// recvfrom gave it.  Whether it is taken the station's acceptance path
// decides (wire/seal/datagram_acceptance.h), as for the daemon's socket; a
// datagram taken teaches the session its peer's epoch when it is that
// peer's newest, and its packet is laid into the resident block and handed
// to the routine bound to its destination socket.  Nothing here allocates
// or looks anything up but the session's own small tables.
#ifndef TQ_PLATFORM_SESSION_RECEIVE_H_
#define TQ_PLATFORM_SESSION_RECEIVE_H_

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "wire/seal/datagram_acceptance.h"
#include "wire/seal/datagram_seal.h"
#include "wire/device_frames.h"
#include "wire/far_pointer.h"
#include "wire/replay_check.h"
#include "wire/station_datagram.h"

namespace tq {

// A peer of the session socket, its listen address made ready for sendto.
bool MakePeerAddress(const tqnet::SessionPeer& from, tqnet::PeerAddress& to);

// What a session knows of a peer: its epoch as learned from the newest
// datagram taken from it.
struct PeerSealState {
  uint64_t learned_epoch = 0;
  uint64_t learned_us = 0;
};

// What the checks of a session's datagrams go by.
struct SessionReceiving {
  const tqnet::DatagramSeal* seal = nullptr;
  std::string station;  // this station's name
  uint16_t port = 0;    // the session socket's own
  std::array<tqnet::PeerAddress, tqnet::kMaxSessionPeers> peers;
  size_t peer_count = 0;
  // The session's own epochs and counter windows, and what it learned of
  // the peers' epochs: under the session's epoch mutex.
  tqnet::ReplayCheck* replay = nullptr;
  std::array<PeerSealState, tqnet::kMaxSessionPeers> peer_seals;

  const tqnet::PeerAddress* PeerNamed(const std::string& name) const;
  // The view the acceptance path goes by.
  tqnet::Receiver Receiver() const;
};

// The socket names of a session and their receiving routines.  A binding
// is made before the daemon hears of it, so that a packet that follows the
// daemon's acceptance at once finds its routine.
class SessionBindings {
 public:
  static constexpr size_t kMaxBindings = 16;
  // False when all are taken (a name bound again gets the new routine).
  bool Bind(const std::string& socket, FarAddress routine);
  void Unbind(const std::string& socket);
  // The routine of the socket; null when none is bound.
  FarAddress RoutineFor(const std::string& socket);
  // The names bound now, into `names`; how many (a session that attaches
  // anew registers them again).
  size_t Names(std::array<std::string, kMaxBindings>& names);

 private:
  struct Binding {
    std::string socket;
    FarAddress routine;
  };
  std::mutex mutex_;
  std::array<Binding, kMaxBindings> bindings_;
};

// Decides on one datagram of the session socket by the acceptance path
// (wire/seal/datagram_acceptance.h: `received` as recvfrom told it with
// MSG_TRUNC, the bytes in `bytes` of `capacity`, now_us the monotonic
// clock); a datagram taken that is its peer's newest teaches the session
// that peer's epoch.  The caller holds the session's epoch mutex, which
// guards the replay check and what was learned (the caller rotates the
// epochs when due).  True when it is taken: then verdict.packet is its
// packet, its message pointing into `bytes`.
bool CheckSessionDatagram(SessionReceiving& receiving, uint8_t* bytes, size_t received, size_t capacity,
                          const sockaddr_storage& from, uint64_t now_us, tqnet::Acceptance& verdict);

// Lays a taken packet into a resident block as a driver hands it over: its
// header (length, sending station in the machine field, both sockets) at
// kBlockHeaderCopyOffset, its message at kBlockMessageOffset.
void PlaceSessionPacket(const tqnet::Packet& packet, uint8_t* block);

// Hands the packet that lies in the block (segment: the block's far
// segment) to the routine bound to its destination socket; false when its
// header's length is not `length` or no routine is bound.
bool HandToRoutine(SessionBindings& bindings, const uint8_t* block, uint16_t segment, size_t length);

}  // namespace tq

#endif  // TQ_PLATFORM_SESSION_RECEIVE_H_
