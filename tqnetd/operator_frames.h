// Device frames of the operator's commands (`tqnetd status`, `tqnetd ping`):
// requests any connection of the daemon's user may make without a hello,
// answered on the same connection.  Same head as every device frame
// (platform/tqnet_protocol.h): the 16-bit type, then two zero bytes.
//
//   kReport       client, no payload: the station's figures for a person.
//                 Answer: one or more kReportText frames (whole lines of
//                 text, at most kMaxFrame - 4 bytes each), then kReportEnd.
//   kPing         client: the peer's name (16 bytes, NUL-padded), then a
//                 16-bit sequence number.  The daemon sends the peer an
//                 echo datagram and answers with kPingReply once the echo
//                 came back or kPingSeconds have passed.
//   kPingReply    daemon: 16-bit PingResult, 16-bit sequence number, 32-bit
//                 round trip in microseconds (0 unless answered), then the
//                 peer's address as text (kPingAddressSize, NUL-padded).
//
// Such a connection is let go like any other when it has said nothing for
// tqnet::kHelloSeconds; every request starts that time anew.
#ifndef TQ_TQNETD_OPERATOR_FRAMES_H_
#define TQ_TQNETD_OPERATOR_FRAMES_H_

#include <cstddef>
#include <cstdint>

namespace tq::station {

enum OperatorFrame : uint16_t {
  kReport = 5,
  kPing = 6,
  kReportText = 0x86,
  kReportEnd = 0x87,
  kPingReply = 0x88,
};

enum PingResult : uint16_t {
  kPingAnswered = 0,
  kPingNoAnswer = 1,    // nothing came back within kPingSeconds
  kPingUnknownPeer = 2, // not a peer of this station
  kPingBusy = 3,        // too many probes under way on this station
  kPingNotSent = 4,     // the datagram could not be sent
};

constexpr int kPingSeconds = 1;
constexpr size_t kPingRequestSize = 16 + 2;
constexpr size_t kPingAddressSize = 64;
constexpr size_t kPingReplySize = 2 + 2 + 4 + kPingAddressSize;

// Where the device server hands the operator's requests.
class OperatorDesk {
 public:
  virtual ~OperatorDesk() = default;
  // A kReport or kPing frame from the connection fd.
  virtual void Request(int fd, uint16_t type, const uint8_t* payload, size_t size) = 0;
  // The connection fd has ended: nothing more goes to it.
  virtual void Gone(int fd) = 0;
};

}  // namespace tq::station

#endif  // TQ_TQNETD_OPERATOR_FRAMES_H_
