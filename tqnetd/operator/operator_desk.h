// The station's answers to the operator's commands: the status report and
// the LAN echo (`tqnetd status`, `tqnetd ping`; tqnetd/operator/operator_frames.h).
// The event loop feeds it the figures and the echo datagrams; it answers on
// the asking connection.
#ifndef TQ_TQNETD_OPERATOR_OPERATOR_DESK_H_
#define TQ_TQNETD_OPERATOR_OPERATOR_DESK_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "wire/station_datagram.h"
#include "tqnetd/operator/echo.h"
#include "tqnetd/operator/operator_frames.h"
#include "tqnetd/operator/status_report.h"

namespace tq::station {

using tqnet::Packet;
using tqnet::kEchoReply;
using tqnet::kEchoRequest;
using tqnet::kPacketDatagram;

// A peer of the station, in the order of the station's peer table.
struct DeskPeer {
  std::string name;
  std::string address;  // as the settings wrote it
};

class StationDesk : public OperatorDesk {
 public:
  // station, listen (as written) and peers: whom the desk answers for;
  // send: a packet to a peer, as the station routes it (true when sent);
  // sessions: how many the device holds.
  using Send = std::function<bool(const Packet&)>;
  StationDesk(std::string station, std::string listen, std::vector<DeskPeer> peers, Send send,
              std::function<size_t()> sessions);

  void Start(bool sealed);
  StatusReport& report() { return report_; }
  // The index of the peer of that name, or StatusReport::kNoPeer.
  size_t PeerIndex(const std::string& name) const;

  // An echo datagram of a peer, for this station, taken as any datagram:
  // a request is answered (within the budget), a reply ends its probe.
  // False, with why, when it is dropped: not an echo of the right form, a
  // request over the budget, a reply to no probe under way.
  bool TakeEcho(size_t peer, const Packet& packet, DropKind& why);
  // Answers the probes whose time is over; and the milliseconds until the
  // next one is due (-1: none).
  void Expire();
  int MsUntilDue() const;

  void Request(int fd, uint16_t type, const uint8_t* payload, size_t size) override;
  void Gone(int fd) override { echo_.Gone(fd); }

 private:
  // The status report, for a person or (json) for programs.
  void Report(int fd, bool json);
  void Ping(int fd, const uint8_t* payload, size_t size);
  void PingReply(int fd, uint16_t result, uint16_t sequence, uint64_t round_trip_us, size_t peer);

  const std::string station_;
  const std::string listen_;
  const std::vector<DeskPeer> peers_;
  Send send_;
  std::function<size_t()> sessions_;
  StatusReport report_;
  Echo echo_;
  std::vector<Echo::Probe> expired_;
};

}  // namespace tq::station

#endif  // TQ_TQNETD_OPERATOR_OPERATOR_DESK_H_
