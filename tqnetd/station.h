// The station daemon: one event loop over the device socket, its clients,
// the UDP link, the tick and the stop signals.
#ifndef TQ_TQNETD_STATION_H_
#define TQ_TQNETD_STATION_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/secret_pages.h"
#include "tqnetd/device_server.h"
#include "tqnetd/operator/drop_counts.h"
#include "tqnetd/fault_injection.h"
#include "tqnetd/file_service/file_service.h"
#include "tqnetd/lan_key_file.h"
#include "tqnetd/mail_hook.h"
#include "tqnetd/operator/operator_desk.h"
#include "tqnetd/options.h"
#include "tqnetd/tick.h"
#include "tqnetd/udp_link.h"
#include "wire/seal/datagram_acceptance.h"
#include "wire/seal/datagram_seal.h"
#include "wire/peer_epoch.h"
#include "wire/per_second_budget.h"
#include "wire/replay_check.h"

namespace tq::station {

class Station : public PacketRouter {
 public:
  explicit Station(StationOptions options);
  ~Station() override;

  // Opens the UDP link, the tick and, last, the device socket; false with
  // a reason.  SIGTERM and SIGINT are taken over from here on.
  bool Start(std::string& error);
  // Serves until SIGTERM or SIGINT; then removes the device socket.
  void Run();

  int16_t Route(const tqnet::Packet& packet) override;
  // The same, to `to` in place of the peer's listen address when given
  // (the source of a sealed request, e.g. a program's session socket).
  int16_t RouteTo(const tqnet::Packet& packet, const Endpoint* to);

 private:
  // Start's steps, in order; those that can fail give false with a reason.
  // The stop signals and SIGCHLD come through signal_fd_ from TakeSignals on.
  bool TakeSignals(std::string& error);
  // With a key: the key and the seal's states in secret pages, the replay
  // check, the peers' epochs; then the page the sessions share.
  bool LoadSeal(std::string& error);
  bool MakeSequencePage(std::string& error);
  void OpenFileService();
  void ConfigureHook();
  // The device socket, not yet published: the sessions learn from it how
  // to seal.
  bool OpenDevice(std::string& error);
  // What the link takes datagrams by: the peers, the seal, the counters.
  void AcceptPeers();
  void LogReady();

  // Run's events, one round each.  The station's own descriptors go into
  // the event set; a round sleeps no longer than the device's next let-go
  // or the desk's next probe.
  bool WatchOwn(int epoll);
  int MsUntilDue();
  // A hook's end is reaped; any other signal ends the run: true then.
  bool TakeSignal();
  void LogStopping(uint32_t signal_number);
  // The log flushed, hooks reaped, epochs kept; uploads swept once a
  // minute.
  void OnTick();
  void SweepWhenDue(uint64_t ticks);

  // The datagrams that wait on the link, taken and served: how many.
  size_t ReceiveDatagrams();
  void DeliverHere(const tqnet::Packet& packet);
  void Serve(const tqnet::Packet& request);
  void Dropped(const char* why, const tqnet::Packet* packet);
  void Dropped(DropKind kind, const char* why, const tqnet::Packet* packet);
  // The epochs the sessions seal with and check: this station's current
  // and previous one, and each peer's when it may be sealed for at once.
  void PublishEpochs(uint64_t now_us);
  // With a key: a datagram to peer i, sealed with what is known of its
  // epoch, or held until its epoch reply comes (wire/peer_epoch.h).
  bool SendSealed(size_t peer, const uint8_t* datagram, size_t size);
  // Sealed for to_epoch and sent to `to` (the peer's listen address when
  // null).
  bool SealAndSend(size_t peer, const uint8_t* datagram, size_t size, uint64_t to_epoch,
                   const Endpoint* to = nullptr);
  // An epoch request, reply or notice to peer i (nonce 0: no message).
  void SendEpochDatagram(size_t peer, uint8_t kind, uint64_t nonce);
  void AskEpoch(size_t peer, uint64_t now_us);
  // A sealed datagram's epoch kinds; the epochs' upkeep on every tick.
  void TakeEpochDatagram(size_t peer, const tqnet::Packet& packet, const tqnet::SealFields& seal);
  void SendHeld(size_t peer);
  void KeepEpochs(uint64_t now_us);
  // Epoch replies and epoch notices have a budget each, per peer and second.
  static bool WithinBudget(tqnet::PerSecondBudget& budget, uint64_t now_us);
  void MailPublished(const std::string& station, const std::string& name);
  void MailRefused(const std::string& station, const std::string& name, MailRefusal why, uint64_t size);

  StationOptions options_;
  UdpLink link_;
  FaultInjector faults_{link_};
  Tick tick_;
  DeviceServer device_;
  std::unique_ptr<FileService> file_service_;
  // With a key: the key and the seal's prepared states, in pages left out
  // of core dumps (platform/secret_pages.h).
  std::unique_ptr<SecretPages> secrets_;
  tqnet::LanKey* key_ = nullptr;
  // With a key only: the seal of what is sent and the counters of what came.
  std::unique_ptr<tqnet::DatagramSeal> seal_;
  std::unique_ptr<tqnet::ReplayCheck> replay_;
  // What the listening socket takes datagrams by (wire/seal/datagram_acceptance.h):
  // the peers' names and addresses, the seal, the counters of what came.
  std::vector<tqnet::PeerAddress> accepted_peers_;
  tqnet::Receiver receiver_;
  // With a key: the station's sequence page, shared with its sessions
  // (wire/device_frames.h): the last counter and the epochs.
  int sequence_fd_ = -1;
  uint8_t* sequence_page_ = nullptr;
  std::atomic<uint64_t>* last_counter_ = nullptr;
  uint64_t published_epoch_ = 0, published_previous_ = 0, previous_retired_us_ = 0;
  uint16_t listen_port_ = 0;  // what sealed datagrams to this station name
  // Where the datagram being answered came from, when that is not the
  // peer's listen address (a sealed request from a program's socket), and
  // the epoch that program sealed it with: the reply is sealed for that.
  Endpoint reply_to_;
  uint64_t reply_epoch_ = 0;
  bool reply_to_source_ = false;
  // Per peer: its epoch as known here, the datagrams held until it is, and
  // the epoch answers given this second.
  static constexpr size_t kHeldPerPeer = tqnet::kHeldDatagramsPerPeer;
  struct PeerSeal {
    tqnet::PeerEpoch epoch;
    std::array<std::array<uint8_t, tqnet::kMaxDatagram>, kHeldPerPeer> held;
    std::array<size_t, kHeldPerPeer> held_size{};
    size_t held_count = 0;
    uint64_t held_since = 0;
    tqnet::PerSecondBudget replies, notices;
  };
  std::vector<PeerSeal> peer_seals_;
  int signal_fd_ = -1;
  DropCounts drops_;
  uint64_t drops_logged_ = 0;  // the total of the last summary
  uint64_t ticks_since_sweep_ = 0;
  // `tqnetd status` and `tqnetd ping`; the peer whose datagram is being
  // looked at, for the report's drops; the new-mail hook.
  StationDesk desk_;
  size_t receiving_from_ = StatusReport::kNoPeer;
  MailHook hook_;
  std::string mailbox_path_;  // absolute, for the hook
};

}  // namespace tq::station

#endif  // TQ_TQNETD_STATION_H_
