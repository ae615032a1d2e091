// The receiving path of a session socket, one datagram at a time, without
// the socket: what the POSIX LAN device does with each datagram that
// recvfrom gave it.  A datagram is taken only when it comes from a
// configured peer's host, opens with the LAN key, decodes, names that peer
// as its sender, is sealed for this station's current or previous epoch
// with a counter not taken before under it (a sliding window per peer and
// epoch), and carries a packet for this station; its packet is then laid
// into the resident block and handed to the routine bound to its
// destination socket.  Nothing here allocates or looks anything up but the
// session's own small tables.
#ifndef TQ_PLATFORM_SESSION_RECEIVE_H_
#define TQ_PLATFORM_SESSION_RECEIVE_H_

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "wire/datagram_seal.h"
#include "wire/device_frames.h"
#include "wire/far_pointer.h"
#include "wire/replay_check.h"
#include "wire/station_datagram.h"

namespace tq {

// Why a datagram of a session socket was dropped.
enum class SessionDrop { kNotFromPeer, kBadSeal, kReplayed, kMalformed, kNotOurs };
constexpr size_t kSessionDropKinds = 5;

// A peer of the sealed path, its listen address made ready for sendto.
struct DirectPeer {
  std::string name;
  sockaddr_storage address{};
  socklen_t length = 0;
};
bool MakeDirectPeer(const tqnet::SessionPeer& from, DirectPeer& to);
// The same host (address family and address; the port is not compared).
bool SameHost(const sockaddr_storage& a, const sockaddr_storage& b);
// The port of an IPv4 or IPv6 address; 0 for anything else.
uint16_t PortOf(const sockaddr_storage& address);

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
  std::array<DirectPeer, tqnet::kMaxSessionPeers> peers;
  size_t peer_count = 0;
  // The session's own epochs and counter windows, and what it learned of
  // the peers' epochs: under the epoch mutex given to the check.
  tqnet::ReplayCheck* replay = nullptr;
  std::array<PeerSealState, tqnet::kMaxSessionPeers> peer_seals;

  const DirectPeer* PeerNamed(const std::string& name) const;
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

// Checks one datagram: `received` is the size recvfrom told (with
// MSG_TRUNC, more than `capacity` when it was cut), the bytes lie in
// `bytes` (capacity bytes) and are opened there.  It must come from a
// peer's host, open with the key, decode, name that peer as its sender,
// be sealed for this socket's port from the port it came from, for an
// epoch of this session with a counter not taken before (the replay check,
// taken under epoch_mutex, at now_us; the caller rotates the epochs when
// due), and carry a packet for this station.  True when it is taken; then
// `packet` is its packet (its message pointing into `bytes`) and `peer`
// the index of its sender.  Else `why` tells why it is dropped.  A counter
// that passed the check is used up even when its packet is then not for
// this station.
bool CheckSessionDatagram(SessionReceiving& receiving, uint8_t* bytes, size_t received, size_t capacity,
                          const sockaddr_storage& from, std::mutex& epoch_mutex, uint64_t now_us,
                          tqnet::Packet& packet, size_t& peer, SessionDrop& why);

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
