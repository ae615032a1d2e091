#include "wire/seal/datagram_acceptance.h"

#include <cstring>

#include "wire/socket_address.h"

namespace tq::tqnet {
namespace {

bool Drop(Acceptance& verdict, DropKind why, const char* detail) {
  verdict.why = why;
  verdict.detail = detail;
  return false;
}

// What a datagram that is no plain datagram of this receiver is: the seal
// of another key or of an older version (or, without a key, any seal), a
// plain one where a seal was due, or not of the LAN at all.
bool DropUnopened(Acceptance& verdict, const uint8_t* bytes, size_t size, bool keyed) {
  const bool ours = size > kDatagramVersionOffset &&
                    std::memcmp(bytes + kDatagramMagicOffset, kDatagramMagic, sizeof kDatagramMagic) == 0;
  const uint8_t version = ours ? bytes[kDatagramVersionOffset] : 0;
  if (version > kDatagramVersion && version <= kSealedDatagramVersion) {
    return Drop(verdict, DropKind::kBadSeal,
                keyed ? "datagram that failed authentication" : "sealed datagram on a LAN without a key");
  }
  if (keyed && version == kDatagramVersion) return Drop(verdict, DropKind::kUnsealed, "unsealed datagram");
  return Drop(verdict, DropKind::kMalformed, "malformed datagram");
}

bool KindTaken(const Receiver& receiver, uint8_t kind) {
  if (!receiver.daemon) return kind == kPacketDatagram;
  return kind < kEpochRequest || receiver.seal != nullptr;
}

}  // namespace

bool AcceptDatagram(const Receiver& receiver, uint8_t* bytes, size_t received, size_t capacity,
                    const sockaddr_storage& from, uint64_t now_us, Acceptance& verdict) {
  verdict.peer = kNoPeer;
  verdict.from_listen = false;
  verdict.newest = false;
  const bool keyed = receiver.seal != nullptr;

  // 1. A peer's listen address, or with a key any port of a peer's host.
  bool on_peer_host = false;
  for (size_t i = 0; i < receiver.peers.size() && verdict.peer == kNoPeer; ++i) {
    if (!SameHost(from, receiver.peers[i].address)) continue;
    on_peer_host = true;
    if (PortOf(from) == PortOf(receiver.peers[i].address)) verdict.peer = i;
  }
  verdict.from_listen = verdict.peer != kNoPeer;
  if (!verdict.from_listen && !(keyed && on_peer_host)) {
    return Drop(verdict, DropKind::kNotAPeer, "datagram from an unknown station or address");
  }

  // 2. Cut by the receive buffer: longer than any datagram of the LAN,
  // whatever its seal would say.
  if (received > capacity) return Drop(verdict, DropKind::kMalformed, "datagram longer than any of the LAN");

  // 3. The seal, and the ports it was sealed between.
  size_t size = received;
  if (keyed) {
    if (!receiver.seal->Unseal(bytes, received, size, verdict.seal)) {
      return DropUnopened(verdict, bytes, received, true);
    }
    if (verdict.seal.to_port != receiver.port) {
      return Drop(verdict, DropKind::kWrongPort, "datagram sealed for another socket of the station");
    }
    if (verdict.seal.from_port != PortOf(from)) {
      return Drop(verdict, DropKind::kWrongPort, "datagram sealed at another port than it came from");
    }
  }

  // 4. Its form and kind.
  Packet& packet = verdict.packet;
  if (!DecodeDatagram(bytes, size, packet)) {
    // Opened, it is a plain datagram; unopened, its head says what it is.
    if (keyed) return Drop(verdict, DropKind::kMalformed, "malformed datagram");
    return DropUnopened(verdict, bytes, size, false);
  }
  if (!KindTaken(receiver, packet.kind)) {
    return Drop(verdict, DropKind::kMalformed,
                receiver.daemon ? "epoch datagram on a LAN without a key" : "a datagram kind a session does not take");
  }

  // 5. The name: a peer's daemon speaks only as that peer; another port of
  // a peer's host may speak as any peer of that host (the key is shared).
  if (verdict.from_listen) {
    if (packet.source_station != receiver.peers[verdict.peer].name) {
      return Drop(verdict, DropKind::kWrongName, "datagram from a peer's address under another name");
    }
  } else {
    for (size_t i = 0; i < receiver.peers.size() && verdict.peer == kNoPeer; ++i) {
      if (receiver.peers[i].name == packet.source_station && SameHost(from, receiver.peers[i].address)) {
        verdict.peer = i;
      }
    }
    if (verdict.peer == kNoPeer) {
      return Drop(verdict, DropKind::kWrongName, "datagram from a peer's host under a name of no peer there");
    }
  }

  // 6. Fresh: an epoch of this receiver's, a counter not taken before.
  if (keyed) {
    const bool epoch_kind = packet.kind >= kEpochRequest;
    const ReplayCheck::Freshness fresh =
        epoch_kind ? receiver.replay->CheckEpochTraffic(verdict.peer, verdict.seal.counter)
                   : receiver.replay->Check(verdict.peer, verdict.seal.to_epoch, verdict.seal.counter, now_us);
    switch (fresh) {
      case ReplayCheck::Freshness::kNewest:
        verdict.newest = true;
        break;
      case ReplayCheck::Freshness::kFresh:
        break;
      case ReplayCheck::Freshness::kReplayed:
        return Drop(verdict, DropKind::kReplayed,
                    epoch_kind ? "replayed epoch datagram" : "replayed datagram (its counter was taken before)");
      case ReplayCheck::Freshness::kBelowWindow:
        return Drop(verdict, DropKind::kReplayed,
                    epoch_kind ? "replayed epoch datagram" : "replayed datagram (its counter is below the window)");
      case ReplayCheck::Freshness::kStaleEpoch:
        return Drop(verdict, DropKind::kStale,
                    "stale datagram (not sealed for this start of the station, or held back too long)");
    }
  }

  // 7. For this station.
  if (packet.destination_station != receiver.station) {
    return Drop(verdict, DropKind::kOtherStation, "datagram for another station");
  }
  return true;
}

}  // namespace tq::tqnet
