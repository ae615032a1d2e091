#include "platform/session_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/host_clocks.h"
#include "platform/resident_pool.h"
#include "platform/stage_stamps.h"
#include "wire/device_frames.h"
#include "wire/seal/lan_key.h"
#include "wire/peer_epoch.h"
#include "wire/socket_address.h"
#include "wire/station_datagram.h"

namespace tq {
namespace {

using namespace tqnet;

// The words of the sequence page where the sessions add what their faults
// did.
FaultFigureWords SharedFaultFigures(uint8_t* page) {
  auto word = [page](size_t k) {
    return reinterpret_cast<std::atomic<uint64_t>*>(page + kSequenceSessionFaultsOffset + 8 * k);
  };
  return {word(0), word(1), word(2)};
}

// Whether a sequence page may be mapped: a file that holds the whole page
// and whose size is sealed against shrinking, as the daemon makes it.  A
// shorter one, or one whose owner may still cut it, would make a touch of
// the counter a SIGBUS, and any process of the user can stand in for the
// daemon on the device path.
bool WholeSealedPage(int fd) {
  struct stat status {};
  const int seals = fcntl(fd, F_GET_SEALS);
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
         status.st_size >= static_cast<off_t>(kSequencePageSize) && seals >= 0 && (seals & F_SEAL_SHRINK) != 0;
}

// Whether the session socket is a datagram socket: the wait sleeps on it
// until a datagram comes, and a descriptor that is always ready without
// being one (an eventfd, say) would make every wait a busy loop.
bool DatagramSocket(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM;
}

// Whether a socket is bound to the host's every address (a station
// listening on 0.0.0.0 or [::], a socket handed over by socket
// activation).
bool AnyAddress(const sockaddr_storage& bound) {
  if (bound.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(bound).sin_addr.s_addr == htonl(INADDR_ANY);
  }
  return bound.ss_family == AF_INET6 &&
         IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(bound).sin6_addr);
}

}  // namespace

bool SessionSocket::Start(const uint8_t* payload, size_t size, FileDescriptor sequence, FileDescriptor udp,
                          const std::string& station) {
  static SessionSealing sealing;  // not on the stack: it holds the key, and is wiped
  session_.station = station;
  secrets_ = std::make_unique<SecretPages>(sizeof(tqnet::LanKey) + tqnet::DatagramSeal::StateSize() + 64);
  // The key only until the seal has prepared its MAC.
  tqnet::LanKey* key = secrets_->ok() ? secrets_->Make<tqnet::LanKey>() : nullptr;
  void* state = secrets_->Take(tqnet::DatagramSeal::StateSize(), tqnet::DatagramSeal::StateAlign());
  bool ok = ParseSessionSealing(payload, size, sealing) && sequence.ok() && WholeSealedPage(sequence.get()) &&
            DatagramSocket(udp.get()) && key != nullptr && state != nullptr &&
            key->Assign(sealing.key.data(), sealing.key_size);
  OPENSSL_cleanse(sealing.key.data(), sealing.key.size());
  if (ok) seal_ = std::make_unique<tqnet::DatagramSeal>(*key, state);
  if (key != nullptr) key->~LanKey();
  void* page = MAP_FAILED;
  if (ok) page = mmap(nullptr, kSequencePageSize, PROT_READ | PROT_WRITE, MAP_SHARED, sequence.get(), 0);
  if (page == MAP_FAILED ||
      !faults_.Configure({sealing.drop_ppb, sealing.duplicate_ppb, sealing.delay_ms, sealing.jitter_ms},
                         sealing.seed, SharedFaultFigures(static_cast<uint8_t*>(page)))) {
    if (page != MAP_FAILED) munmap(page, kSequencePageSize);
    seal_.reset();
    secrets_.reset();
    faults_.Reset();
    return false;
  }
  sequence_ = static_cast<uint8_t*>(page);
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  const bool named = getsockname(udp.get(), reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0;
  session_.port = named ? tqnet::PortOf(bound) : 0;
  connects_ = named && !AnyAddress(bound);
  const uint64_t now = MonotonicMicroseconds();
  replay_ = std::make_unique<tqnet::ReplayCheck>(kMaxSessionPeers, RandomWord(), now);
  own_epoch_ = replay_->epoch();
  own_issued_ = now;
  session_.seal = seal_.get();
  session_.replay = replay_.get();
  session_.peer_seals.fill(PeerSealState{});
  session_.peer_count = 0;
  for (size_t i = 0; i < sealing.peer_count; ++i) {
    if (MakePeerAddress(sealing.peers[i], session_.peers[session_.peer_count])) ++session_.peer_count;
  }
  udp_ = std::move(udp);
  connected_ = kNotConnected;
  return true;
}

void SessionSocket::End() {
  udp_.reset();
  connected_ = kNotConnected;
  connects_ = false;
  if (sequence_ != nullptr) munmap(sequence_, kSequencePageSize);
  sequence_ = nullptr;
  session_.seal = nullptr;
  session_.replay = nullptr;
  seal_.reset();  // wipes the prepared MAC
  secrets_.reset();
  replay_.reset();
  own_epoch_ = 0;
  faults_.Reset();
  session_.peer_count = 0;
  OPENSSL_cleanse(sending_.data(), sending_.size());
  OPENSSL_cleanse(receiving_.data(), receiving_.size());
}

uint64_t SessionSocket::Page(size_t offset) const {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(sequence_ + offset)).load(std::memory_order_acquire);
}

std::atomic<uint64_t>& SessionSocket::LastCounter() {
  return *reinterpret_cast<std::atomic<uint64_t>*>(sequence_ + kSequenceCounterOffset);
}

// Whether it is taken the station's acceptance path decides, as for the
// daemon's socket; what it drops is counted under its kind.
SessionSocket::Taken SessionSocket::TakeDatagram(uint8_t* block, size_t& length, bool& deliver) {
  deliver = false;
  if (!udp_.ok()) return Taken::kNothing;
  sockaddr_storage from{};
  socklen_t from_length = sizeof from;
  ssize_t n;
  bool reported = false;
  for (;;) {
    n = recvfrom(udp_.get(), receiving_.data(), receiving_.size(), MSG_DONTWAIT | MSG_TRUNC,
                 reinterpret_cast<sockaddr*>(&from), &from_length);
    // The error an ICMP message left on the connected socket (an earlier
    // datagram found its peer's port closed) is reported once, before what
    // waits behind it.
    if (n >= 0 || (errno != EINTR && (errno != ECONNREFUSED || reported))) break;
    reported = reported || errno == ECONNREFUSED;
  }
  if (n < 0) return Taken::kNothing;
  TQ_STAGE(kReplyReceived);
  const uint64_t now = MonotonicMicroseconds();
  tqnet::Acceptance verdict;
  RotateIfDue(now);
  if (!CheckSessionDatagram(session_, receiving_.data(), static_cast<size_t>(n), receiving_.size(), from, now,
                            verdict)) {
    Drop(verdict.why);
    return Taken::kPacket;
  }
  TQ_STAGE(kReplyOpened);
  PlaceSessionPacket(verdict.packet, block);
  length = verdict.packet.length;
  deliver = true;
  return Taken::kPacket;
}

void SessionSocket::RotateIfDue(uint64_t now_us) {
  if (!replay_->RotationDue(now_us)) return;
  replay_->Rotate(RandomWord(), now_us);
  own_epoch_ = replay_->epoch();
  own_issued_ = now_us;
}

uint64_t SessionSocket::OwnEpoch(uint64_t now_us) {
  if (now_us - own_issued_ >= tqnet::kEpochLifetimeUs) RotateIfDue(now_us);
  return own_epoch_;
}

bool SessionSocket::EpochsFor(size_t peer, tqnet::SealFields& fields) {
  const uint64_t now = MonotonicMicroseconds();
  fields.from_epoch = OwnEpoch(now);
  const uint64_t learned_epoch = session_.peer_seals[peer].learned_epoch;
  const uint64_t learned_us = session_.peer_seals[peer].learned_us;
  // What the daemon confirmed lately comes first: it hears the peer's
  // epoch notices (a restart of the peer) and asks; else the epoch of the
  // newest datagram this session took from the peer, while it may still be
  // taken.
  fields.to_epoch = Page(kSequencePeerEpochOffset + 8 * peer);
  if (fields.to_epoch == 0 && learned_epoch != 0 && now - learned_us < tqnet::kEpochTrustUs) {
    fields.to_epoch = learned_epoch;
  }
  return fields.from_epoch != 0 && fields.to_epoch != 0;
}

bool SessionSocket::Send(const DecodedCommand& command, int16_t& result) {
  if (command.kind != kSend || !udp_.ok()) return false;
  const tqnet::PeerAddress* peer = session_.PeerNamed(FieldText(command.header + kHeaderMachineOffset, kHeaderMachineSize));
  tqnet::SealFields fields;
  if (peer == nullptr || peer->name == session_.station ||
      !EpochsFor(static_cast<size_t>(peer - session_.peers.data()), fields)) {
    return false;
  }
  result = SendSealed(command, static_cast<size_t>(peer - session_.peers.data()), fields);
  return true;
}

bool SessionSocket::ConnectTo(size_t peer) {
  if (connected_ == peer) return true;
  const tqnet::PeerAddress& to = session_.peers[peer];
  if (connect(udp_.get(), reinterpret_cast<const sockaddr*>(&to.address), to.length) == 0) {
    connected_ = peer;
    return true;
  }
  // A failed connect leaves the socket as it was (the system looks up the
  // same route for a send, which would fail alike), and the next send
  // connects anew.  It is not made unconnected: the daemon bound it to a
  // port of the system's choice, which that gives back, and the session
  // would go on from another port than the one it seals at.
  connected_ = kNotConnected;
  return false;
}

int16_t SessionSocket::SendSealed(const DecodedCommand& command, size_t index, const tqnet::SealFields& fields) {
  const tqnet::PeerAddress& peer = session_.peers[index];
  tqnet::Packet packet;
  packet.source_station = session_.station;
  packet.destination_station = peer.name;
  packet.destination_socket = FieldText(command.header + kHeaderDestSocketOffset, kSocketNameSize);
  packet.source_socket = FieldText(command.header + kHeaderSourceSocketOffset, kSocketNameSize);
  packet.message = command.message;
  packet.length = command.length;
  if (packet.destination_socket.empty()) return kNotUnderstood;
  std::array<uint8_t, tqnet::kMaxDatagram> plain;
  size_t size = tqnet::EncodeDatagram(packet, plain);
  if (size == 0) return kRefused;
  TQ_STAGE(kEncoded);
  tqnet::SealFields sealed_with = fields;
  sealed_with.counter = tqnet::TakeCounter(LastCounter());
  sealed_with.to_port = tqnet::PortOf(peer.address);
  sealed_with.from_port = session_.port;
  // 0 when the counter is used up: nothing is sealed then.
  size = seal_->Seal(plain.data(), size, sealed_with, sending_);
  if (size == 0) return kRefused;
  TQ_STAGE(kSealed);
  if (connects_ && !ConnectTo(index)) return kRefused;
  const bool sent = faults_.Send(udp_.get(), peer.address, peer.length, sending_.data(), size, connects_);
  TQ_STAGE(kSent);
  return sent ? kAccepted : kRefused;
}

}  // namespace tq
