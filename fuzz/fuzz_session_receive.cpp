// The session socket's receiving path (platform/session_receive.h) without
// the socket: each input is a run of datagrams arriving from some address,
// between them epoch rotations of this station and sockets bound and let
// go.  A datagram is either the input's bytes as they came from the wire,
// or a packet built from the input and sealed here with the session's key
// (for epochs, ports and a counter the input chooses), then left alone, cut
// short or with one byte changed.  Every verdict is checked against a plain
// model: only a datagram sealed here and left alone is ever taken; it is
// taken exactly when it came from the host of the peer it names, sealed
// for this socket's port from the port it came from, fresh by the
// session's replay check (a twin of it, fed the same, must agree), as a
// packet for this station; and it reaches a routine exactly when its
// socket is bound, which is then called once with the header and message
// the sender sealed.  A counter once taken is never taken again under its
// epoch, and epoch 0 is never taken.
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_key.h"
#include "fuzz/fuzz_support.h"
#include "platform/far_address.h"
#include "platform/resident_pool.h"
#include "platform/session_receive.h"
#include "wire/datagram_seal.h"
#include "wire/lan_key.h"
#include "wire/packet_header.h"
#include "wire/replay_check.h"
#include "wire/station_datagram.h"

namespace {

using tq::fuzzing::Fail;
using namespace tq::tqnet;

constexpr char kStation[] = "PC01";
constexpr uint16_t kSessionPort = 7100;
constexpr size_t kPeers = 3;
// Names a packet may carry: the peers', this station's, and strangers'.
const char* const kNames[] = {"PC02", "PC03", "PC04", "PC01", "PC05", "", "pc02", "PC02 "};
const char* const kSockets[] = {"file", "fserv", "mail", "", "FILE", "sock5678"};
constexpr size_t kBoundable = 3;  // the first three may be bound


sockaddr_storage Address4(uint32_t host, uint16_t port) {
  sockaddr_storage s{};
  auto& in = reinterpret_cast<sockaddr_in&>(s);
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(host);
  in.sin_port = htons(port);
  return s;
}

sockaddr_storage Address6(uint8_t last, uint16_t port) {
  sockaddr_storage s{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(s);
  in6.sin6_family = AF_INET6;
  in6.sin6_addr.s6_addr[15] = last;
  in6.sin6_port = htons(port);
  return s;
}

// Where datagrams may come from: the peers' hosts (on their port and on
// others), a stranger, the IPv4 address of the IPv6 peer, another family.
sockaddr_storage FromAddress(uint8_t which, uint16_t port) {
  switch (which % 8) {
    case 0: return Address4(0x0A000002, 7000);
    case 1: return Address4(0x0A000002, port);
    case 2: return Address4(0x0A000003, port);
    case 3: return Address6(4, port);
    case 4: return Address4(0x0A000009, 7000);
    case 5: return Address4(0x00000004, port);
    case 6: return Address6(2, 7000);
    default: {
      sockaddr_storage s{};
      s.ss_family = AF_UNIX;
      return s;
    }
  }
}

// The host of each peer, in the model's terms (index into FromAddress).
bool FromPeerHost(uint8_t which, size_t peer) {
  switch (which % 8) {
    case 0: case 1: return peer == 0;
    case 2: return peer == 1;
    case 3: return peer == 2;
    default: return false;
  }
}

// What the routine saw, once per call.
struct Handed {
  std::array<uint8_t, tq::kPacketHeaderSize> header;
  std::vector<uint8_t> message;
};
std::vector<Handed> handed;

void Routine(tq::FarAddress header, tq::FarAddress message) {
  const auto* h = static_cast<const uint8_t*>(tq::ResolveFar(header));
  const auto* m = static_cast<const uint8_t*>(tq::ResolveFar(message));
  if (h == nullptr || m == nullptr) Fail("the routine was handed an address that leads nowhere");
  Handed got;
  std::memcpy(got.header.data(), h, got.header.size());
  const uint16_t length = tq::GetWord(h + tq::kHeaderLengthOffset);
  if (length > tq::kMaxMessage) Fail("the routine was handed a message of %u bytes", length);
  got.message.assign(m, m + length);
  handed.push_back(std::move(got));
}

struct Fixture {
  DatagramSeal seal{tq::fuzzing::FuzzKey()};
  tq::SessionReceiving receiving;
  tq::SessionBindings bindings;
  uint8_t* block = nullptr;
  uint16_t segment = 0;
  tq::FarAddress routine;
};

Fixture& TheFixture() {
  static Fixture* fixture = [] {
    auto* f = new Fixture;
    f->receiving.seal = &f->seal;
    f->receiving.station = kStation;
    f->receiving.port = kSessionPort;
    const std::array<SessionPeer, kPeers> peers = [] {
      std::array<SessionPeer, kPeers> p{};
      p[0].name = "PC02", p[0].family = 4, p[0].port = 7000, p[0].address = {10, 0, 0, 2};
      p[1].name = "PC03", p[1].family = 4, p[1].port = 7001, p[1].address = {10, 0, 0, 3};
      p[2].name = "PC04", p[2].family = 6, p[2].port = 7002;
      p[2].address[15] = 4;
      return p;
    }();
    for (const SessionPeer& p : peers) {
      if (!tq::MakeDirectPeer(p, f->receiving.peers[f->receiving.peer_count])) Fail("a peer was not taken");
      ++f->receiving.peer_count;
    }
    // A resident block of its own, with the routine's far address.
    static std::array<uint8_t, 0x10000> block;
    f->block = block.data();
    f->segment = tq::RegisterResidentSegment(block.data(), block.size());
    f->routine = tq::FarAddressOfRoutine(&Routine);
    tq::fuzzing::AbortOnDoubleFailure();
    return f;
  }();
  return *fixture;
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = TheFixture();
  FuzzedDataProvider in(data, size);
  for (size_t i = 0; i < kPeers; ++i) f.receiving.peer_seals[i] = tq::PeerSealState{};
  for (const char* socket : kSockets) f.bindings.Unbind(socket);
  std::array<bool, kBoundable> bound{};
  // The session's epochs, and a twin fed the same that tells what the
  // path must decide (its rules are fuzz_datagram_seal's to check).
  uint64_t now = in.ConsumeIntegralInRange<uint64_t>(0, 1ull << 40);
  uint64_t current = in.ConsumeIntegralInRange<uint64_t>(1, 1000), previous = 0;
  ReplayCheck replay(kPeers, current, now), twin(kPeers, current, now);
  std::mutex epoch_mutex;
  f.receiving.replay = &replay;
  std::set<std::tuple<size_t, uint64_t, uint64_t>> ever_taken;
  std::array<uint8_t, kMaxDatagram + kSealSize + 64> bytes;
  handed.clear();

  while (in.remaining_bytes() > 0) {
    const uint8_t what = in.ConsumeIntegral<uint8_t>();
    if (what >= 0xF0) {  // time passes, and the session rotates its epoch when due
      now += in.ConsumeIntegralInRange<uint64_t>(0, 2 * kEpochLifetimeUs) / (what & 1 ? 1 : 1000);
      if (replay.RotationDue(now)) {
        previous = current;
        current += in.ConsumeIntegralInRange<uint64_t>(1, 3);
        replay.Rotate(current, now);
        twin.Rotate(current, now);
      }
      continue;
    }
    if (what >= 0xE0) {  // a socket bound or let go
      const size_t s = in.ConsumeIntegralInRange<size_t>(0, kBoundable - 1);
      if (bound[s]) {
        f.bindings.Unbind(kSockets[s]);
      } else if (!f.bindings.Bind(kSockets[s], f.routine)) {
        Fail("no room to bind socket %zu", s);
      }
      bound[s] = !bound[s];
      continue;
    }
    const uint8_t from_which = in.ConsumeIntegral<uint8_t>();
    const sockaddr_storage from = FromAddress(from_which, in.ConsumeIntegral<uint16_t>());
    size_t received = 0;
    bool ours = false;  // sealed here and left alone
    bool well_formed = false;
    Packet sent;
    SealFields fields;
    std::vector<uint8_t> message;
    if ((what & 3) == 0) {
      // Bytes as they came from the wire; now and then more than the buffer.
      std::vector<uint8_t> raw = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, bytes.size()));
      std::copy(raw.begin(), raw.end(), bytes.begin());
      received = raw.size();
      if (what & 4) received = bytes.size() + in.ConsumeIntegralInRange<size_t>(1, 100);
    } else {
      sent.kind = (what & 8) ? in.ConsumeIntegralInRange<uint8_t>(0, kLastDatagramKind) : kPacketDatagram;
      sent.source_station = kNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)];
      sent.destination_station = (what & 16) ? kNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)]
                                             : kStation;
      sent.destination_socket = kSockets[in.ConsumeIntegralInRange<size_t>(0, std::size(kSockets) - 1)];
      sent.source_socket = kSockets[in.ConsumeIntegralInRange<size_t>(0, std::size(kSockets) - 1)];
      const uint8_t epoch_choice = in.ConsumeIntegral<uint8_t>();
      fields.to_epoch = epoch_choice % 4 == 0 ? current
                        : epoch_choice % 4 == 1 ? previous
                        : epoch_choice % 4 == 2 ? in.ConsumeIntegralInRange<uint64_t>(0, current + 2)
                                                : in.ConsumeIntegral<uint64_t>();
      fields.from_epoch = in.ConsumeIntegral<uint64_t>();
      fields.to_port = (what & 64) && in.ConsumeBool() ? in.ConsumeIntegral<uint16_t>() : kSessionPort;
      fields.from_port = (what & 64) && in.ConsumeBool() ? in.ConsumeIntegral<uint16_t>() : tq::PortOf(from);
      // Counters near one another, now and then far off.
      fields.counter = (what & 32) ? in.ConsumeIntegral<uint64_t>() : in.ConsumeIntegralInRange<uint64_t>(0, 3000);
      message = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, kMaxMessage + 1));
      sent.message = message.data();
      sent.length = message.size();
      std::array<uint8_t, kMaxDatagram> plain;
      const size_t plain_size = EncodeDatagram(sent, plain);
      if (plain_size == 0) continue;
      // What the wire layer makes of it (fuzz_datagram_seal checks that);
      // an empty name, say, is no well-formed datagram.
      Packet decoded;
      well_formed = DecodeDatagram(plain.data(), plain_size, decoded);
      SealedDatagram sealed;
      received = f.seal.Seal(plain.data(), plain_size, fields, sealed);
      if (fields.counter == 0) {  // no sender ever uses counter 0: nothing is sealed with it
        if (received != 0) Fail("a datagram was sealed with counter 0");
        continue;
      }
      if (received == 0 || received > bytes.size()) Fail("a datagram of %zu bytes sealed to %zu", plain_size, received);
      std::memcpy(bytes.data(), sealed.data(), received);
      ours = true;
      const uint8_t harm = (what >> 6) & 3;  // 3 (with bit 6): ports chosen, left alone
      if (harm == 1) {
        const size_t at = in.ConsumeIntegralInRange<size_t>(0, received - 1);
        const uint8_t flip = in.ConsumeIntegralInRange<uint8_t>(1, 255);
        bytes[at] ^= flip;
        ours = false;
      } else if (harm == 2) {
        received = in.ConsumeIntegralInRange<size_t>(0, received - 1);
        ours = false;
      }
    }

    tq::tqnet::Packet packet;
    size_t peer = 99;
    tq::SessionDrop why = tq::SessionDrop::kMalformed;
    const size_t handed_before = handed.size();
    const bool taken = tq::CheckSessionDatagram(f.receiving, bytes.data(), received, bytes.size(), from, epoch_mutex,
                                                now, packet, peer, why);
    bool delivered = false;
    if (taken) {
      if (packet.length > kMaxMessage) Fail("took a packet of %zu bytes", packet.length);
      tq::PlaceSessionPacket(packet, f.block);
      delivered = tq::HandToRoutine(f.bindings, f.block, f.segment, packet.length);
    }
    tq::fuzzing::Trace("datagram %zu bytes from %u: %s, taken %d (drop %d), delivered %d", received, from_which % 8,
                       ours ? "sealed here" : "not ours", taken, static_cast<int>(why), delivered);

    // The model's verdict, in the order the checks go.
    size_t sender = kPeers;
    for (size_t p = 0; p < kPeers; ++p) {
      if (ours && sent.source_station == kNames[p]) sender = p;
    }
    bool any_host = false;
    for (size_t p = 0; p < kPeers; ++p) any_host = any_host || FromPeerHost(from_which, p);
    if (!ours) {
      if (taken) Fail("took a datagram that was not sealed here unchanged");
      if (!any_host && why != tq::SessionDrop::kNotFromPeer) Fail("a stranger's datagram dropped as %d", int(why));
      if (any_host && why != tq::SessionDrop::kBadSeal) Fail("a datagram that does not open dropped as %d", int(why));
      continue;
    }
    tq::SessionDrop want_why = tq::SessionDrop::kMalformed;
    bool want_taken = false;
    bool uses_counter = false;
    bool newest = false;
    if (!any_host) {
      want_why = tq::SessionDrop::kNotFromPeer;
    } else if (!well_formed) {
      want_why = tq::SessionDrop::kMalformed;
    } else if (sender == kPeers || !FromPeerHost(from_which, sender)) {
      want_why = tq::SessionDrop::kNotFromPeer;
    } else if (fields.to_port != kSessionPort || fields.from_port != tq::PortOf(from)) {
      want_why = tq::SessionDrop::kNotOurs;
    } else if (const ReplayCheck::Freshness fresh = twin.Check(sender, fields.to_epoch, fields.counter, now);
               fresh != ReplayCheck::Freshness::kNewest && fresh != ReplayCheck::Freshness::kFresh) {
      want_why = tq::SessionDrop::kReplayed;
    } else {
      uses_counter = true;
      newest = fresh == ReplayCheck::Freshness::kNewest;
      if (sent.kind != kPacketDatagram || sent.destination_station != kStation) {
        want_why = tq::SessionDrop::kNotOurs;
      } else {
        want_taken = true;
      }
    }
    if (taken != want_taken || (!taken && why != want_why)) {
      Fail("datagram of %s for epoch %llu counter %llu: taken %d drop %d, not taken %d drop %d",
           sent.source_station.c_str(), static_cast<unsigned long long>(fields.to_epoch),
           static_cast<unsigned long long>(fields.counter), taken, int(why), want_taken, int(want_why));
    }
    if (uses_counter) {
      if (fields.to_epoch == 0) Fail("took a datagram sealed for epoch 0");
      if (newest && f.receiving.peer_seals[sender].learned_epoch != fields.from_epoch) {
        Fail("the newest datagram of peer %zu did not teach its epoch", sender);
      }
      if (!ever_taken.insert({sender, fields.to_epoch, fields.counter}).second) {
        Fail("counter %llu of epoch %llu taken twice", static_cast<unsigned long long>(fields.counter),
             static_cast<unsigned long long>(fields.to_epoch));
      }
    }
    if (!taken) {
      if (handed.size() != handed_before) Fail("a dropped datagram reached a routine");
      continue;
    }
    if (peer != sender) Fail("took a datagram of peer %zu as peer %zu's", sender, peer);
    if (packet.source_station != sent.source_station || packet.destination_socket != sent.destination_socket ||
        packet.source_socket != sent.source_socket || packet.length != message.size() ||
        !std::equal(message.begin(), message.end(), packet.message)) {
      Fail("took another packet than was sealed");
    }
    size_t socket = kBoundable;
    for (size_t s = 0; s < kBoundable; ++s) {
      if (sent.destination_socket == kSockets[s]) socket = s;
    }
    const bool want_delivered = socket < kBoundable && bound[socket];
    if (delivered != want_delivered) Fail("socket \"%s\": delivered %d", sent.destination_socket.c_str(), delivered);
    if (handed.size() != handed_before + (delivered ? 1 : 0)) Fail("the routine was called %zu times",
                                                                   handed.size() - handed_before);
    if (!delivered) continue;
    const Handed& got = handed.back();
    std::array<uint8_t, tq::kPacketHeaderSize> want{};
    tq::PutWord(want.data() + tq::kHeaderLengthOffset, static_cast<uint16_t>(message.size()));
    tq::PutField(want.data() + tq::kHeaderMachineOffset, tq::kHeaderMachineSize, sent.source_station, true);
    tq::PutField(want.data() + tq::kHeaderDestSocketOffset, tq::kSocketNameSize, sent.destination_socket, false);
    tq::PutField(want.data() + tq::kHeaderSourceSocketOffset, tq::kSocketNameSize, sent.source_socket, false);
    if (got.header != want || got.message != message) Fail("the routine was handed other bytes than were sealed");
  }
  return 0;
}
