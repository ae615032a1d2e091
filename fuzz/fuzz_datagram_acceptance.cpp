// The path that takes or drops a datagram (wire/seal/datagram_acceptance.h),
// for each kind of receiving socket: a session's (sealed; its packets then
// laid into a resident block and handed to the bound routine, as
// platform/session_receive.h does), the daemon's with a key and the
// daemon's without one.  Each input picks the socket, then gives a run of
// datagrams arriving from some address, between them epoch rotations and
// sockets bound and let go.  A datagram is either the input's bytes as
// they came from the wire, or a datagram built from the input and sealed
// here with the LAN key (for a keyed socket; for epochs, ports and a
// counter the input chooses) or left plain, then left alone, cut short or
// with one byte changed.
//
// Every verdict is checked against a plain model that asks the questions
// in the path's order (who sent it, its size, its seal and ports, its form
// and kind, its sender's name, its freshness by a twin of the replay check
// fed the same, its station), so each datagram is dropped under exactly
// the kind the model names, and taken exactly when the model takes it.
// Besides: with a key only a datagram sealed here and left alone is ever
// taken, a counter once taken is never taken again under its epoch, epoch
// 0 is never taken; the sender and whether it came from its listen address
// are the model's; a session's newest datagram of a peer teaches it that
// peer's epoch; and a session's packet reaches a routine exactly when its
// socket is bound, which is then called once with the header and message
// the sender sealed.
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz/fuzz_key.h"
#include "fuzz/fuzz_support.h"
#include "platform/far_address.h"
#include "platform/resident_pool.h"
#include "platform/session_receive.h"
#include "wire/seal/datagram_acceptance.h"
#include "wire/seal/datagram_seal.h"
#include "wire/drop_kind.h"
#include "wire/seal/lan_key.h"
#include "wire/packet_header.h"
#include "wire/replay_check.h"
#include "wire/station_datagram.h"

namespace {

using tq::fuzzing::Fail;
using namespace tq::tqnet;

constexpr char kStation[] = "PC01";
constexpr uint16_t kSessionPort = 7100;
constexpr uint16_t kDaemonPort = 7000;
constexpr size_t kPeers = 3;
// Names a packet may carry: the peers', this station's, and strangers'.
const char* const kNames[] = {"PC02", "PC03", "PC04", "PC01", "PC05", "", "pc02", "PC02 "};
const char* const kSockets[] = {"file", "fserv", "mail", "", "FILE", "sock5678"};
constexpr size_t kBoundable = 3;  // the first three may be bound

// The peers: PC02 at 10.0.0.2:7000, PC03 at 10.0.0.3:7001, PC04 at [::4]:7002.
struct ModelPeer {
  const char* name;
  uint8_t host;  // FromHost's numbering
  uint16_t port;
};
constexpr ModelPeer kModelPeers[kPeers] = {{"PC02", 0, 7000}, {"PC03", 1, 7001}, {"PC04", 2, 7002}};

// Where datagrams may come from: the peers' hosts, a stranger, the IPv4
// address that ends as the IPv6 peer's does, another family.
enum FromHost : uint8_t { k10_0_0_2, k10_0_0_3, kV6_4, k10_0_0_9, k0_0_0_4, kV6_2, kUnix, kHosts };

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

sockaddr_storage FromAddress(uint8_t host, uint16_t port) {
  switch (host) {
    case k10_0_0_2: return Address4(0x0A000002, port);
    case k10_0_0_3: return Address4(0x0A000003, port);
    case kV6_4: return Address6(4, port);
    case k10_0_0_9: return Address4(0x0A000009, port);
    case k0_0_0_4: return Address4(0x00000004, port);
    case kV6_2: return Address6(2, port);
    default: {
      sockaddr_storage s{};
      s.ss_family = AF_UNIX;
      return s;
    }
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
  tq::SessionReceiving session;
  std::array<PeerAddress, kPeers> daemon_peers;
  tq::SessionBindings bindings;
  uint8_t* block = nullptr;
  uint16_t segment = 0;
  tq::FarAddress routine;
};

Fixture& TheFixture() {
  static Fixture* fixture = [] {
    auto* f = new Fixture;
    f->session.seal = &f->seal;
    f->session.station = kStation;
    f->session.port = kSessionPort;
    const std::array<SessionPeer, kPeers> peers = [] {
      std::array<SessionPeer, kPeers> p{};
      p[0].name = "PC02", p[0].family = 4, p[0].port = 7000, p[0].address = {10, 0, 0, 2};
      p[1].name = "PC03", p[1].family = 4, p[1].port = 7001, p[1].address = {10, 0, 0, 3};
      p[2].name = "PC04", p[2].family = 6, p[2].port = 7002;
      p[2].address[15] = 4;
      return p;
    }();
    for (size_t i = 0; i < kPeers; ++i) {
      if (!tq::MakePeerAddress(peers[i], f->session.peers[f->session.peer_count])) Fail("a peer was not taken");
      ++f->session.peer_count;
      f->daemon_peers[i] = f->session.peers[i];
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

enum class Socket { kSession, kSealedDaemon, kPlainDaemon };

// How the path classes a datagram it could not open (or, without a key,
// decode): by its head alone.
DropKind Unopened(const uint8_t* bytes, size_t size, bool keyed) {
  const bool lan = size > 4 && std::memcmp(bytes, "TQNT", 4) == 0;
  const uint8_t version = lan ? bytes[4] : 0;
  if (version >= 2 && version <= kSealedDatagramVersion) return DropKind::kBadSeal;
  if (keyed && version == kDatagramVersion) return DropKind::kUnsealed;
  return DropKind::kMalformed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = TheFixture();
  FuzzedDataProvider in(data, size);
  const Socket socket = static_cast<Socket>(in.ConsumeIntegralInRange<uint8_t>(0, 2));
  const bool keyed = socket != Socket::kPlainDaemon;
  const bool daemon = socket != Socket::kSession;
  const uint16_t own_port = daemon ? kDaemonPort : kSessionPort;
  for (size_t i = 0; i < kPeers; ++i) f.session.peer_seals[i] = tq::PeerSealState{};
  for (const char* s : kSockets) f.bindings.Unbind(s);
  std::array<bool, kBoundable> bound{};
  // The receiver's epochs, and a twin fed the same that tells what the
  // path must decide (its rules are fuzz_datagram_seal's to check).
  uint64_t now = in.ConsumeIntegralInRange<uint64_t>(0, 1ull << 40);
  uint64_t current = in.ConsumeIntegralInRange<uint64_t>(1, 1000), previous = 0;
  ReplayCheck replay(kPeers, current, now), twin(kPeers, current, now);
  f.session.replay = &replay;
  Receiver receiver = f.session.Receiver();
  if (daemon) {
    receiver.seal = keyed ? &f.seal : nullptr;
    receiver.port = kDaemonPort;
    receiver.peers = f.daemon_peers;
    receiver.replay = keyed ? &replay : nullptr;
    receiver.daemon = true;
  }
  std::set<std::tuple<size_t, uint64_t, uint64_t>> ever_taken;
  std::array<uint8_t, kMaxSealedDatagram> bytes;
  handed.clear();

  while (in.remaining_bytes() > 0) {
    const uint8_t what = in.ConsumeIntegral<uint8_t>();
    if (what >= 0xF0) {  // time passes, and the receiver rotates its epoch when due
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
    const uint8_t host = in.ConsumeIntegralInRange<uint8_t>(0, kHosts - 1);
    const uint16_t from_port = in.ConsumeIntegral<uint16_t>();
    const sockaddr_storage from = FromAddress(host, from_port);
    size_t received = 0;
    bool built = false;   // built here (sealed with a key)
    bool intact = false;  // and left alone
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
      sent.kind = (what & 8) ? in.ConsumeIntegralInRange<uint8_t>(0, kLastDatagramKind) : uint8_t{kPacketDatagram};
      sent.source_station = kNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)];
      sent.destination_station =
          (what & 16) ? kNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)] : kStation;
      sent.destination_socket = kSockets[in.ConsumeIntegralInRange<size_t>(0, std::size(kSockets) - 1)];
      sent.source_socket = kSockets[in.ConsumeIntegralInRange<size_t>(0, std::size(kSockets) - 1)];
      const uint8_t epoch_choice = in.ConsumeIntegral<uint8_t>();
      fields.to_epoch = epoch_choice % 4 == 0   ? current
                        : epoch_choice % 4 == 1 ? previous
                        : epoch_choice % 4 == 2 ? in.ConsumeIntegralInRange<uint64_t>(0, current + 2)
                                                : in.ConsumeIntegral<uint64_t>();
      fields.from_epoch = in.ConsumeIntegral<uint64_t>();
      fields.to_port = (what & 64) && in.ConsumeBool() ? in.ConsumeIntegral<uint16_t>() : own_port;
      fields.from_port = (what & 64) && in.ConsumeBool() ? in.ConsumeIntegral<uint16_t>() : from_port;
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
      if (keyed) {
        SealedDatagram sealed;
        received = f.seal.Seal(plain.data(), plain_size, fields, sealed);
        if (fields.counter == 0) {  // no sender ever uses counter 0: nothing is sealed with it
          if (received != 0) Fail("a datagram was sealed with counter 0");
          continue;
        }
        if (received == 0 || received > bytes.size()) {
          Fail("a datagram of %zu bytes sealed to %zu", plain_size, received);
        }
        std::memcpy(bytes.data(), sealed.data(), received);
      } else {
        std::memcpy(bytes.data(), plain.data(), plain_size);
        received = plain_size;
      }
      built = intact = true;
      const uint8_t harm = (what >> 6) & 3;  // 3 (with bit 6): ports chosen, left alone
      if (harm == 1) {
        const size_t at = in.ConsumeIntegralInRange<size_t>(0, received - 1);
        bytes[at] ^= in.ConsumeIntegralInRange<uint8_t>(1, 255);
        intact = false;
      } else if (harm == 2) {
        received = in.ConsumeIntegralInRange<size_t>(0, received - 1);
        intact = false;
      }
    }
    const std::vector<uint8_t> arrived(bytes.begin(), bytes.begin() + std::min(received, bytes.size()));

    Acceptance verdict;
    const size_t handed_before = handed.size();
    // A session socket goes through the session's own step, which also
    // learns the peer's epoch.
    const bool taken = daemon ? AcceptDatagram(receiver, bytes.data(), received, bytes.size(), from, now, verdict)
                              : tq::CheckSessionDatagram(f.session, bytes.data(), received, bytes.size(), from, now,
                                                         verdict);
    bool delivered = false;
    if (taken && !daemon) {
      if (verdict.packet.length > kMaxMessage) Fail("took a packet of %zu bytes", verdict.packet.length);
      tq::PlaceSessionPacket(verdict.packet, f.block);
      delivered = tq::HandToRoutine(f.bindings, f.block, f.segment, verdict.packet.length);
    }
    tq::fuzzing::Trace("datagram %zu bytes from host %u port %u: %s, %s%s, delivered %d", received, host, from_port,
                       !built ? "raw" : intact ? "built, intact" : "built, harmed", taken ? "taken" : "dropped: ",
                       taken ? "" : verdict.detail, delivered);

    // The model, question by question.
    DropKind want_why = DropKind::kMalformed;
    bool want_taken = false;
    size_t exact = kNoPeer, sender = kNoPeer;
    bool on_host = false, uses_counter = false, newest = false;
    Packet seen;  // what the receiver reads of it
    SealFields seal;
    for (size_t p = 0; p < kPeers; ++p) {
      if (kModelPeers[p].host != host) continue;
      on_host = true;
      if (exact == kNoPeer && kModelPeers[p].port == from_port) exact = p;
    }
    [&] {
      if (exact == kNoPeer && !(keyed && on_host)) {
        want_why = DropKind::kNotAPeer;
        return;
      }
      if (received > bytes.size()) return;  // cut: malformed
      bool readable;
      if (keyed) {
        // Only what was sealed here and left alone opens.
        if (!intact) {
          want_why = Unopened(arrived.data(), arrived.size(), true);
          return;
        }
        if (fields.to_port != own_port || fields.from_port != from_port) {
          want_why = DropKind::kWrongPort;
          return;
        }
        seal = fields;
        readable = well_formed;
        if (readable) seen = sent;
      } else {
        readable = DecodeDatagram(arrived.data(), arrived.size(), seen);
        if (!readable) {
          want_why = Unopened(arrived.data(), arrived.size(), false);
          return;
        }
      }
      if (!readable) return;  // malformed
      if (daemon ? (!keyed && seen.kind >= kEpochRequest) : seen.kind != kPacketDatagram) return;  // malformed
      if (exact != kNoPeer) {
        if (seen.source_station != kModelPeers[exact].name) {
          want_why = DropKind::kWrongName;
          return;
        }
        sender = exact;
      } else {
        for (size_t p = 0; p < kPeers && sender == kNoPeer; ++p) {
          if (seen.source_station == kModelPeers[p].name && kModelPeers[p].host == host) sender = p;
        }
        if (sender == kNoPeer) {
          want_why = DropKind::kWrongName;
          return;
        }
      }
      if (keyed) {
        const bool epoch_kind = seen.kind >= kEpochRequest;
        const ReplayCheck::Freshness fresh = epoch_kind ? twin.CheckEpochTraffic(sender, seal.counter)
                                                        : twin.Check(sender, seal.to_epoch, seal.counter, now);
        if (fresh == ReplayCheck::Freshness::kStaleEpoch) {
          want_why = DropKind::kStale;
          return;
        }
        if (fresh != ReplayCheck::Freshness::kNewest && fresh != ReplayCheck::Freshness::kFresh) {
          want_why = DropKind::kReplayed;
          return;
        }
        uses_counter = !epoch_kind;
        newest = fresh == ReplayCheck::Freshness::kNewest;
      }
      if (seen.destination_station != kStation) {
        want_why = DropKind::kOtherStation;
        return;
      }
      want_taken = true;
    }();

    if (taken != want_taken || (!taken && verdict.why != want_why)) {
      Fail("datagram of %s for epoch %llu counter %llu: taken %d drop %d (%s), not taken %d drop %d",
           seen.source_station.c_str(), static_cast<unsigned long long>(seal.to_epoch),
           static_cast<unsigned long long>(seal.counter), taken, int(verdict.why), verdict.detail, want_taken,
           int(want_why));
    }
    if (verdict.from_listen != (exact != kNoPeer)) Fail("from the listen address: %d", verdict.from_listen);
    if (taken && keyed && !intact) Fail("took a datagram that was not sealed here unchanged");
    if (uses_counter) {
      if (seal.to_epoch == 0) Fail("took a datagram sealed for epoch 0");
      if (!ever_taken.insert({sender, seal.to_epoch, seal.counter}).second) {
        Fail("counter %llu of epoch %llu taken twice", static_cast<unsigned long long>(seal.counter),
             static_cast<unsigned long long>(seal.to_epoch));
      }
    }
    if (!taken) {
      if (handed.size() != handed_before) Fail("a dropped datagram reached a routine");
      continue;
    }
    if (verdict.peer != sender) Fail("took a datagram of peer %zu as peer %zu's", sender, verdict.peer);
    if (verdict.newest != newest) Fail("newest %d, not %d", verdict.newest, newest);
    const Packet& packet = verdict.packet;
    if (packet.kind != seen.kind || packet.source_station != seen.source_station ||
        packet.destination_socket != seen.destination_socket || packet.source_socket != seen.source_socket ||
        packet.length != seen.length || !std::equal(packet.message, packet.message + packet.length, seen.message)) {
      Fail("took another packet than was sent");
    }
    if (keyed && (verdict.seal.to_epoch != fields.to_epoch || verdict.seal.counter != fields.counter)) {
      Fail("took other seal fields than were sealed");
    }
    if (daemon) continue;
    if (newest && f.session.peer_seals[sender].learned_epoch != fields.from_epoch) {
      Fail("the newest datagram of peer %zu did not teach its epoch", sender);
    }
    size_t bound_socket = kBoundable;
    for (size_t s = 0; s < kBoundable; ++s) {
      if (sent.destination_socket == kSockets[s]) bound_socket = s;
    }
    const bool want_delivered = bound_socket < kBoundable && bound[bound_socket];
    if (delivered != want_delivered) Fail("socket \"%s\": delivered %d", sent.destination_socket.c_str(), delivered);
    if (handed.size() != handed_before + (delivered ? 1 : 0)) {
      Fail("the routine was called %zu times", handed.size() - handed_before);
    }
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
