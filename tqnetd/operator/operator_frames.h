// Where the device server hands the operator's requests (`tqnetd status`,
// `tqnetd ping`: kReport and kPing, laid down in wire/device_frames.h).
// Such a connection is let go like any other when it has said nothing for
// tqnet::kHelloSeconds; every request starts that time anew.
#ifndef TQ_TQNETD_OPERATOR_OPERATOR_FRAMES_H_
#define TQ_TQNETD_OPERATOR_OPERATOR_FRAMES_H_

#include <cstddef>
#include <cstdint>

#include "wire/device_frames.h"

namespace tq::station {

using tqnet::kPing;
using tqnet::kPingAddressSize;
using tqnet::kPingAnswered;
using tqnet::kPingBusy;
using tqnet::kPingNoAnswer;
using tqnet::kPingNotSent;
using tqnet::kPingReply;
using tqnet::kPingReplySize;
using tqnet::kPingRequestSize;
using tqnet::kPingSeconds;
using tqnet::kPingUnknownPeer;
using tqnet::kReport;
using tqnet::kReportAsJson;
using tqnet::kReportEnd;
using tqnet::kReportText;
using tqnet::PingResult;

class OperatorDesk {
 public:
  virtual ~OperatorDesk() = default;
  // A kReport or kPing frame from the connection fd.
  virtual void Request(int fd, uint16_t type, const uint8_t* payload, size_t size) = 0;
  // The connection fd has ended: nothing more goes to it.
  virtual void Gone(int fd) = 0;
};

}  // namespace tq::station

#endif  // TQ_TQNETD_OPERATOR_OPERATOR_FRAMES_H_
