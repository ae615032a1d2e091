// A receiving station for the tables' checks: PC01, with the peers PC02 and
// PC03 on hosts of their own, on a sealed LAN or an unsealed one, and the
// datagrams its peers send it, made by the code's own encoder and seal.
#ifndef TQ_TESTS_PROTOCOL_SAMPLE_STATION_H_
#define TQ_TESTS_PROTOCOL_SAMPLE_STATION_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "wire/seal/datagram_acceptance.h"
#include "wire/seal/datagram_seal.h"
#include "wire/seal/lan_key.h"
#include "wire/replay_check.h"
#include "wire/station_datagram.h"

namespace tq::protocol_doc {

using Bytes = std::vector<uint8_t>;

inline sockaddr_storage Address(uint32_t host, uint16_t port) {
  sockaddr_storage storage{};
  auto& in = reinterpret_cast<sockaddr_in&>(storage);
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(host);
  in.sin_port = htons(port);
  return storage;
}

constexpr uint32_t kHostOf01 = 0x0A000001;  // 10.0.0.1
constexpr uint32_t kHostOf02 = 0x0A000002;
constexpr uint32_t kHostOf03 = 0x0A000003;
constexpr uint32_t kStranger = 0x0A0000FE;
constexpr uint16_t kListenPort = 47101;
constexpr uint16_t kSessionPort = 50123;  // a program's session socket on PC02's host
constexpr uint64_t kEpochOf01 = 0x1111111111111111;
constexpr uint64_t kEpochOf02 = 0x2222222222222222;
constexpr uint64_t kStartUs = 1000000;

struct SampleStation {
  explicit SampleStation(bool sealed, bool daemon = true) {
    if (sealed) {
      const std::string text(64, '7');
      key.Parse(text.data(), text.size());
      seal = std::make_unique<tqnet::DatagramSeal>(key);
      replay = std::make_unique<tqnet::ReplayCheck>(2, kEpochOf01, kStartUs);
    }
    peers.push_back({"PC02", Address(kHostOf02, kListenPort), sizeof(sockaddr_in)});
    peers.push_back({"PC03", Address(kHostOf03, kListenPort), sizeof(sockaddr_in)});
    receiver.seal = seal.get();
    receiver.station = "PC01";
    receiver.port = kListenPort;
    receiver.peers = peers;
    receiver.replay = replay.get();
    receiver.daemon = daemon;
  }

  // A plain datagram of the kind from `from` to `to` with the message.
  static Bytes Plain(uint8_t kind, const std::string& from, const std::string& to, const Bytes& message,
                     const std::string& socket = "fserv") {
    tqnet::Packet p;
    p.kind = kind;
    p.source_station = from;
    p.destination_station = to;
    if (kind == tqnet::kPacketDatagram) {
      p.destination_socket = socket;
      p.source_socket = "file";
    }
    p.message = message.data();
    p.length = message.size();
    std::array<uint8_t, tqnet::kMaxDatagram> out{};
    const size_t size = tqnet::EncodeDatagram(p, out);
    return Bytes(out.begin(), out.begin() + size);
  }

  // The datagram sealed with this station's key.
  Bytes Sealed(const Bytes& plain, const tqnet::SealFields& fields) const {
    tqnet::SealedDatagram out{};
    const size_t size = seal->Seal(plain.data(), plain.size(), fields, out);
    return Bytes(out.begin(), out.begin() + size);
  }

  // What PC02's daemon seals for this station: for its epoch, the next
  // counter, between the two listen ports.
  tqnet::SealFields FromPeer() { return {kEpochOf01, kEpochOf02, ++counter, kListenPort, kListenPort}; }

  // The verdict on bytes that arrived from `from`.
  bool Take(Bytes bytes, const sockaddr_storage& from, tqnet::Acceptance& verdict, uint64_t now = kStartUs,
            size_t received = 0) {
    const size_t size = bytes.size();
    bytes.resize(tqnet::kMaxSealedDatagram);
    return tqnet::AcceptDatagram(receiver, bytes.data(), received != 0 ? received : size, bytes.size(), from, now,
                                 verdict);
  }

  tqnet::LanKey key;
  std::unique_ptr<tqnet::DatagramSeal> seal;
  std::unique_ptr<tqnet::ReplayCheck> replay;
  std::vector<tqnet::PeerAddress> peers;
  tqnet::Receiver receiver;
  uint64_t counter = 5000;
};

}  // namespace tq::protocol_doc

#endif  // TQ_TESTS_PROTOCOL_SAMPLE_STATION_H_
