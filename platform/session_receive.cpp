/*
 * Carries one datagram from raw bytes to the routine bound to its destination socket. The caller
 * runs CheckSessionDatagram, then PlaceSessionPacket, then HandToRoutine, which takes the
 * destination from the header the second step wrote into the block. The table of bindings has its
 * own mutex, while the peers and their learned epochs rely on the caller's lock.
 */
#include "platform/session_receive.h"

#include <netinet/in.h>

#include <cstring>
#include <span>

#include "platform/far_address.h"
#include "platform/resident_pool.h"
#include "wire/packet_header.h"

namespace tq {

bool MakePeerAddress(const tqnet::SessionPeer& from, tqnet::PeerAddress& to) {
  to.name = from.name;
  to.address = sockaddr_storage{};
  // Every family value other than 4 is laid out as IPv6, with 16 address bytes copied.
  if (from.family == 4) {
    auto& in = reinterpret_cast<sockaddr_in&>(to.address);
    in.sin_family = AF_INET;
    in.sin_port = htons(from.port);
    std::memcpy(&in.sin_addr, from.address.data(), 4);
    to.length = sizeof in;
    return true;
  }
  auto& in6 = reinterpret_cast<sockaddr_in6&>(to.address);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(from.port);
  std::memcpy(&in6.sin6_addr, from.address.data(), 16);
  to.length = sizeof in6;
  return true;
}

// The result points into peers, so subtracting peers.data() gives the index that peer_seals
// shares, as SessionSocket::Send does.
const tqnet::PeerAddress* SessionReceiving::PeerNamed(const std::string& name) const {
  for (size_t i = 0; i < peer_count; ++i) {
    if (peers[i].name == name) return &peers[i];
  }
  return nullptr;
}

tqnet::Receiver SessionReceiving::Receiver() const {
  tqnet::Receiver r;
  r.seal = seal;
  r.station = station;
  r.port = port;
  // The span borrows the filled part of peers, so this object must outlive the Receiver.
  r.peers = std::span<const tqnet::PeerAddress>(peers.data(), peer_count);
  r.replay = replay;
  r.daemon = false;
  return r;
}

bool SessionBindings::Bind(const std::string& socket, FarAddress routine) {
  std::lock_guard<std::mutex> lock(mutex_);
  Binding* free_slot = nullptr;
  for (Binding& b : bindings_) {
    if (b.socket == socket) {
      b.routine = routine;
      return true;
    }
    // The free slot is only remembered here, because the name may be bound further on. With slot 0
    // free and "B" in slot 1, binding "B" again changes slot 1.
    if (b.socket.empty() && free_slot == nullptr) free_slot = &b;
  }
  if (free_slot == nullptr) return false;
  free_slot->socket = socket;
  free_slot->routine = routine;
  return true;
}

void SessionBindings::Unbind(const std::string& socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Binding& b : bindings_) {
    if (b.socket == socket) b = Binding{};
  }
}

// The lock is released on return, so HandToRoutine calls the routine without it, and the routine
// may itself bind or unbind.
FarAddress SessionBindings::RoutineFor(const std::string& socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Binding& b : bindings_) {
    if (!b.socket.empty() && b.socket == socket) return b.routine;
  }
  return {};
}

size_t SessionBindings::Names(std::array<std::string, kMaxBindings>& names) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = 0;
  for (const Binding& b : bindings_) {
    if (!b.socket.empty()) names[count++] = b.socket;
  }
  return count;
}

bool CheckSessionDatagram(SessionReceiving& receiving, uint8_t* bytes, size_t received, size_t capacity,
                          const sockaddr_storage& from, uint64_t now_us, tqnet::Acceptance& verdict) {
  if (!tqnet::AcceptDatagram(receiving.Receiver(), bytes, received, capacity, from, now_us, verdict)) return false;
  // An older datagram that arrives late must not put back an epoch its peer has left. EpochsFor
  // measures its trust in the epoch from learned_us.
  if (verdict.newest) {
    receiving.peer_seals[verdict.peer].learned_epoch = verdict.seal.from_epoch;
    receiving.peer_seals[verdict.peer].learned_us = now_us;
  }
  return true;
}

void PlaceSessionPacket(const tqnet::Packet& packet, uint8_t* block) {
  uint8_t* header = block + kBlockHeaderCopyOffset;
  // Clears what an earlier packet left in header fields not set below.
  std::memset(header, 0, kPacketHeaderSize);
  PutWord(header + kHeaderLengthOffset, static_cast<uint16_t>(packet.length));
  PutField(header + kHeaderMachineOffset, kHeaderMachineSize, packet.source_station, true);
  PutField(header + kHeaderDestSocketOffset, kSocketNameSize, packet.destination_socket, false);
  PutField(header + kHeaderSourceSocketOffset, kSocketNameSize, packet.source_socket, false);
  if (packet.length > 0) std::memcpy(block + kBlockMessageOffset, packet.message, packet.length);
}

bool HandToRoutine(SessionBindings& bindings, const uint8_t* block, uint16_t segment, size_t length) {
  const uint8_t* header = block + kBlockHeaderCopyOffset;
  // The header holds 16 bits of the length: 65537 would be stored as 1, differ from `length` here
  // and not be delivered.
  if (GetWord(header + kHeaderLengthOffset) != length) return false;
  FarAddress routine = bindings.RoutineFor(FieldText(header + kHeaderDestSocketOffset, kSocketNameSize));
  if (routine.IsNull()) return false;
  CallFarRoutine(routine, FarAddress{kBlockHeaderCopyOffset, segment}, FarAddress{kBlockMessageOffset, segment});
  return true;
}

}  // namespace tq
