#include "platform/session_receive.h"

#include <netinet/in.h>

#include <cstring>

#include "platform/far_address.h"
#include "platform/resident_pool.h"
#include "wire/packet_header.h"

namespace tq {

bool MakeDirectPeer(const tqnet::SessionPeer& from, DirectPeer& to) {
  to.name = from.name;
  to.address = sockaddr_storage{};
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

bool SameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

uint16_t PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

const DirectPeer* SessionReceiving::PeerNamed(const std::string& name) const {
  for (size_t i = 0; i < peer_count; ++i) {
    if (peers[i].name == name) return &peers[i];
  }
  return nullptr;
}

bool SessionBindings::Bind(const std::string& socket, FarAddress routine) {
  std::lock_guard<std::mutex> lock(mutex_);
  Binding* free_slot = nullptr;
  for (Binding& b : bindings_) {
    if (b.socket == socket) {
      b.routine = routine;
      return true;
    }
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
                          const sockaddr_storage& from, std::mutex& epoch_mutex, uint64_t now_us,
                          tqnet::Packet& packet, size_t& peer, SessionDrop& why) {
  bool from_host = false;
  for (size_t i = 0; i < receiving.peer_count && !from_host; ++i) {
    from_host = SameHost(from, receiving.peers[i].address);
  }
  if (!from_host) {
    why = SessionDrop::kNotFromPeer;
    return false;
  }
  size_t size = 0;
  tqnet::SealFields fields;
  if (received > capacity || !receiving.seal->Unseal(bytes, received, size, fields)) {
    why = SessionDrop::kBadSeal;
    return false;
  }
  if (!tqnet::DecodeDatagram(bytes, size, packet)) {
    why = SessionDrop::kMalformed;
    return false;
  }
  const DirectPeer* sender = receiving.PeerNamed(packet.source_station);
  if (sender == nullptr || !SameHost(from, sender->address)) {
    why = SessionDrop::kNotFromPeer;
    return false;
  }
  // Sealed at the port it came from for this very socket: not a datagram
  // sealed for the daemon or another session of the station.
  if (!tqnet::SealedBetween(fields, receiving.port, PortOf(from))) {
    why = SessionDrop::kNotOurs;
    return false;
  }
  // Sealed for an epoch of this session (its current one, or the one
  // before within its grace), and a counter not taken before under it.
  peer = static_cast<size_t>(sender - receiving.peers.data());
  tqnet::ReplayCheck::Freshness fresh;
  {
    std::lock_guard<std::mutex> epochs(epoch_mutex);
    fresh = receiving.replay->Check(peer, fields.to_epoch, fields.counter, now_us);
    if (fresh == tqnet::ReplayCheck::Freshness::kNewest) {
      receiving.peer_seals[peer].learned_epoch = fields.from_epoch;
      receiving.peer_seals[peer].learned_us = now_us;
    }
  }
  if (fresh != tqnet::ReplayCheck::Freshness::kNewest && fresh != tqnet::ReplayCheck::Freshness::kFresh) {
    why = SessionDrop::kReplayed;
    return false;
  }
  if (packet.kind != tqnet::kPacketDatagram || packet.destination_station != receiving.station) {
    why = SessionDrop::kNotOurs;
    return false;
  }
  return true;
}

void PlaceSessionPacket(const tqnet::Packet& packet, uint8_t* block) {
  uint8_t* header = block + kBlockHeaderCopyOffset;
  std::memset(header, 0, kPacketHeaderSize);
  PutWord(header + kHeaderLengthOffset, static_cast<uint16_t>(packet.length));
  PutField(header + kHeaderMachineOffset, kHeaderMachineSize, packet.source_station, true);
  PutField(header + kHeaderDestSocketOffset, kSocketNameSize, packet.destination_socket, false);
  PutField(header + kHeaderSourceSocketOffset, kSocketNameSize, packet.source_socket, false);
  if (packet.length > 0) std::memcpy(block + kBlockMessageOffset, packet.message, packet.length);
}

bool HandToRoutine(SessionBindings& bindings, const uint8_t* block, uint16_t segment, size_t length) {
  const uint8_t* header = block + kBlockHeaderCopyOffset;
  if (GetWord(header + kHeaderLengthOffset) != length) return false;
  FarAddress routine = bindings.RoutineFor(FieldText(header + kHeaderDestSocketOffset, kSocketNameSize));
  if (routine.IsNull()) return false;
  CallFarRoutine(routine, FarAddress{kBlockHeaderCopyOffset, segment}, FarAddress{kBlockMessageOffset, segment});
  return true;
}

}  // namespace tq
