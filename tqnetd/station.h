// The station daemon: one event loop over the device socket, its clients,
// the UDP link, the tick and the stop signals.
#ifndef TQ_TQNETD_STATION_H_
#define TQ_TQNETD_STATION_H_

#include <cstdint>
#include <memory>
#include <string>

#include "tqnetd/device_server.h"
#include "tqnetd/drop_counts.h"
#include "tqnetd/fault_injection.h"
#include "tqnetd/file_service.h"
#include "tqnetd/lan_key.h"
#include "tqnetd/mail_hook.h"
#include "tqnetd/operator_desk.h"
#include "tqnetd/options.h"
#include "tqnetd/tick.h"
#include "tqnetd/udp_link.h"
#include "wire/datagram_seal.h"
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
  void ReceiveDatagrams();
  void DeliverHere(const tqnet::Packet& packet);
  void Serve(const tqnet::Packet& request);
  void Dropped(const char* why, const tqnet::Packet* packet);
  void Dropped(DropKind kind, const char* why, const tqnet::Packet* packet);
  // The peer whose address a datagram came from; nullptr for none.
  const Peer* PeerAt(const sockaddr_storage& from, socklen_t from_length) const;
  // The peer of that name whose host a datagram came from; nullptr for none.
  const Peer* PeerOnHost(const std::string& name, const sockaddr_storage& from) const;
  void MailPublished(const std::string& station, const std::string& name);

  StationOptions options_;
  UdpLink link_;
  FaultInjector faults_{link_};
  Tick tick_;
  DeviceServer device_;
  std::unique_ptr<FileService> file_service_;
  tqnet::LanKey key_;
  // With a key only: the seal of what is sent and the counters of what came.
  std::unique_ptr<tqnet::DatagramSeal> seal_;
  std::unique_ptr<tqnet::ReplayCheck> replay_;
  // With a key: the station's sequence page, shared with its sessions
  // (wire/device_frames.h, NextSealCounter).
  int sequence_fd_ = -1;
  uint64_t* sequence_ = nullptr;
  // Where the datagram being handled came from: a sealed request's reply
  // goes there.
  Endpoint reply_to_;
  bool reply_to_source_ = false;
  int signal_fd_ = -1;
  DropCounts drops_;
  uint64_t drops_logged_ = 0;  // the total of the last summary
  uint64_t ticks_since_sweep_ = 0;
  // `tqnetd status` and `tqnetd ping`; the peer whose datagram is being
  // looked at, for the report's drops; the new-mail hook.
  StationDesk desk_;
  size_t receiving_from_ = StatusReport::kNoPeer;
  bool receiving_unsealed_ = false;
  MailHook hook_;
  std::string mailbox_path_;  // absolute, for the hook
};

}  // namespace tq::station

#endif  // TQ_TQNETD_STATION_H_
