// The session socket (the station has a LAN key): the session's own UDP
// socket, which the daemon handed it, on which its packets for the
// peers go out sealed and their replies come in, with what sealing and
// checking need: the key's prepared MAC states in pages left out of core
// dumps, the station's sequence page (the shared counter and the peers'
// epochs as the daemon confirmed them), the session's own epochs and
// counter windows, and the station's faults.
#ifndef TQ_PLATFORM_SEALED_SESSION_H_
#define TQ_PLATFORM_SEALED_SESSION_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/datagram_faults.h"
#include "platform/file_descriptor.h"
#include "platform/resident_command.h"
#include "platform/secret_pages.h"
#include "platform/session_receive.h"
#include "wire/seal/datagram_seal.h"
#include "wire/drop_kind.h"
#include "wire/replay_check.h"

namespace tq {

class SessionSocket {
 public:
  SessionSocket() = default;
  ~SessionSocket() { End(); }
  SessionSocket(const SessionSocket&) = delete;
  SessionSocket& operator=(const SessionSocket&) = delete;

  // Takes what a hello reply brings for the session socket: its payload (the
  // key, the peers, the faults), the sequence page and the session's
  // socket.  False, with everything let go, when the rest is malformed, the
  // page is not one whole page sealed against shrinking or the socket is no
  // datagram socket.
  bool Start(const uint8_t* payload, size_t size, FileDescriptor sequence, FileDescriptor udp,
             const std::string& station);
  // Everything let go; the key and the datagram buffers wiped.
  void End();
  bool active() const { return udp_.ok(); }
  int fd() const { return udp_.get(); }
  int faults_fd() const { return faults_.fd(); }

  // A packet for a peer whose epoch is known well enough, sealed and sent
  // from the session socket (with the station's faults on it): true, with
  // the result in `result`.  False for anything the daemon is to carry (a
  // packet for this station, for a station not in the table, or for a peer
  // whose epoch is not known here: the daemon asks).
  bool Send(const DecodedCommand& command, int16_t& result);

  // Takes one datagram from the socket without waiting.  kPacket when one
  // was taken: either it was dropped (and counted), or it passed the checks
  // and its packet lies in the resident block `block`, its message's length
  // in `length`, with `deliver` set.  kNothing when none waits.
  enum class Taken { kPacket, kNothing };
  Taken TakeDatagram(uint8_t* block, size_t& length, bool& deliver);
  void SendDue() { faults_.SendDue(udp_.get()); }

  void Drop(tqnet::DropKind why) { drops_[static_cast<size_t>(why)].fetch_add(1, std::memory_order_relaxed); }
  uint64_t Drops(tqnet::DropKind why) const {
    return drops_[static_cast<size_t>(why)].load(std::memory_order_relaxed);
  }

 private:
  // The epoch to seal with now, rotated first when its time is up.
  uint64_t OwnEpoch(uint64_t now_us);
  void RotateIfDue(uint64_t now_us);
  // The epochs to seal a datagram for peer i with; false when they are not
  // known well enough here.
  bool EpochsFor(size_t peer, tqnet::SealFields& fields);
  int16_t SendSealed(const DecodedCommand& command, size_t peer, const tqnet::SealFields& fields);
  // Whether the socket is connected to peer i, connecting it when it is not.
  bool ConnectTo(size_t peer);
  uint64_t Page(size_t offset) const;
  std::atomic<uint64_t>& LastCounter();

  FileDescriptor udp_;
  uint8_t* sequence_ = nullptr;  // the station's sequence page, shared
  // The key, while the seal prepares its MAC, and the prepared states, in
  // pages left out of core dumps.
  std::unique_ptr<SecretPages> secrets_;
  std::unique_ptr<tqnet::DatagramSeal> seal_;
  // The seal, this station's name, the socket's port, the peers and what
  // was learned of their epochs, by which the datagrams that arrive are
  // checked by the station's acceptance path (wire/seal/datagram_acceptance.h).
  SessionReceiving session_;
  // The session's own epochs and counter windows (wire/replay_check.h),
  // drawn here, not shared with the daemon or another session: what the
  // peers send to this socket is sealed for them, so a later session on the
  // same port takes nothing sealed for this one, and they keep their age
  // bound whatever the daemon does.
  std::unique_ptr<tqnet::ReplayCheck> replay_;
  uint64_t own_epoch_ = 0, own_issued_ = 0;
  // The peer the socket is connected to (the one it last sent to), or
  // kNotConnected.  Connected, it sends without a route looked up for every
  // datagram, and takes datagrams from that peer's listen address alone:
  // an operation talks to one peer, and everything that comes to a
  // session's socket is a reply from the peer's daemon, where the request
  // went.
  static constexpr size_t kNotConnected = static_cast<size_t>(-1);
  size_t connected_ = kNotConnected;
  // A socket bound to every address of the host is never connected: the
  // connect would bind it to the address its first peer's route leaves
  // from, for good, and a peer on another network would be sent to from
  // that address and reply to it, where it may have no route.
  bool connects_ = false;
  DatagramFaults faults_;
  tqnet::SealedDatagram sending_;
  tqnet::SealedDatagram receiving_;
  std::array<std::atomic<uint64_t>, tqnet::kDropKinds> drops_{};  // by tqnet::DropKind
};

}  // namespace tq

#endif  // TQ_PLATFORM_SEALED_SESSION_H_
