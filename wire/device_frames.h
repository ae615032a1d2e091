// The device protocol between a program's LAN device and its station daemon
// (tqnetd): frames on a Unix-domain SOCK_SEQPACKET socket, one frame per
// message, little-endian numbers.  tqnetd/README.md describes it for people.
//
// Every frame starts with a 4-byte head: the 16-bit frame type, then two
// zero bytes.  What follows depends on the type:
//
//   kHello      client: become a session (a kept connection that receives
//               packets).  Answer: kHelloReply (with a LAN key, two
//               descriptors attached as SCM_RIGHTS, below).
//   kStatus     client: the driver status.  Answer: kStatusReply.
//   kCommand    client: one decoded LAN command.  Answer: kResult.
//   kAttach     client: the 32-bit id of a session of the same process;
//               this connection carries that session's commands and is
//               kept as long as the session.  Answer: kResult.
//   kHelloReply / kStatusReply   daemon: StatusInfo (24 bytes).
//   kResult     daemon: the 16-bit result of the last command.
//   kPacket     daemon, to a session only: a 44-byte PacketHeader (length,
//               sending station, destination and source socket), then the
//               message.
//   kRefusal    daemon: the 16-bit reason (RefusalReason) why it ends this
//               connection, sent just before it does.
//
// The operator's requests (`tqnetd status`, `tqnetd ping`), which any
// connection of the daemon's user may make without a hello, answered on the
// same connection:
//
//   kReport     client, no payload or one byte, the report's form: for a
//               person (kReportForPerson, as no payload) or for programs
//               (kReportAsJson).  Answer: one or more kReportText frames,
//               then kReportEnd; for a person whole lines of text, at most
//               kMaxFrame - 4 bytes each, as JSON one object on one line,
//               split where a frame is full.
//   kPing       client: the peer's name (16 bytes, NUL-padded), then a
//               16-bit sequence number.  The daemon sends the peer an echo
//               datagram and answers with kPingReply once the echo came back
//               or kPingSeconds have passed.
//   kPingReply  daemon: 16-bit PingResult, 16-bit sequence number, 32-bit
//               round trip in microseconds (0 unless answered), then the
//               peer's address as text (kPingAddressSize, NUL-padded).
//
// A connection that is neither a session nor attached to one is let go a
// few seconds after it was made (kHelloSeconds): the device is not held by
// clients that never say what they want.
//
// A command payload: the 32-bit session id (0: the session of this very
// connection), the 16-bit command kind, then for kRegister and kRemove the
// 8-byte socket name, for kSend the 44-byte PacketHeader and the message.
#ifndef TQ_WIRE_DEVICE_FRAMES_H_
#define TQ_WIRE_DEVICE_FRAMES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "wire/byte_order.h"
#include "wire/packet_header.h"

namespace tq::tqnet {

// The shared sizes and field helpers, laid down in wire/.
using ::tq::FieldText;
using ::tq::kMaxMessage;
using ::tq::kPacketHeaderSize;
using ::tq::kSocketNameSize;
using ::tq::kStationNameSize;
using ::tq::PutField;

enum FrameType : uint16_t {
  kHello = 1,
  kStatus = 2,
  kCommand = 3,
  kAttach = 4,
  kReport = 5,
  kPing = 6,
  kHelloReply = 0x81,
  kStatusReply = 0x82,
  kResult = 0x83,
  kPacket = 0x84,
  kRefusal = 0x85,
  kReportText = 0x86,
  kReportEnd = 0x87,
  kPingReply = 0x88,
};

enum ReportForm : uint8_t {
  kReportForPerson = 0,
  kReportAsJson = 1,
};

enum PingResult : uint16_t {
  kPingAnswered = 0,
  kPingNoAnswer = 1,     // nothing came back within kPingSeconds
  kPingUnknownPeer = 2,  // not a peer of this station
  kPingBusy = 3,         // too many probes under way on this station
  kPingNotSent = 4,      // the datagram could not be sent
};

constexpr int kPingSeconds = 1;
constexpr size_t kPingRequestSize = kStationNameSize + 2;
constexpr size_t kPingAddressSize = 64;
constexpr size_t kPingReplySize = 2 + 2 + 4 + kPingAddressSize;

enum RefusalReason : uint16_t {
  kTooManySessions = 1,  // a hello beyond the daemon's limit of sessions
  kLetGo = 2,            // no hello or attach in time, or too many such connections
};

constexpr int kHelloSeconds = 5;

enum CommandKind : uint16_t {
  kRegister = 1,
  kRemove = 2,
  kSend = 3,
  kStartCard = 4,
  kStopCard = 5,
  kMonitorReg = 6,
  kMonitorRem = 7,
};

// Results of a command.  Anything but kAccepted is a refusal.
constexpr int16_t kAccepted = 0;
constexpr int16_t kRefused = 1;        // understood, not done (unknown station, name taken, ...)
constexpr int16_t kNotUnderstood = 2;  // malformed command
constexpr int16_t kUnreachable = -1;   // the daemon did not answer (set by the client side)

constexpr size_t kFrameHeadSize = 4;
constexpr size_t kMaxFrame = 4096;

// Command payload offsets.
constexpr size_t kCommandSessionOffset = 0;
constexpr size_t kCommandKindOffset = 4;
constexpr size_t kCommandArgumentOffset = 6;

// StatusInfo, the payload of kHelloReply and kStatusReply.
constexpr size_t kInfoStateOffset = 0;      // 16-bit: 1 running
constexpr size_t kInfoTickOffset = 2;       // 16-bit: milliseconds per tick
constexpr size_t kInfoSessionOffset = 4;    // 32-bit: session id (hello reply only)
constexpr size_t kInfoStationOffset = 8;    // 16 bytes, NUL-padded
constexpr size_t kStatusInfoSize = 24;

// The pace at which a session's TickCounter goes down, unless StatusInfo
// names another; the program counts it itself.  A daemon names at most
// kMaxTickMs (its --tick-ms).
constexpr uint16_t kDefaultTickMs = 55;
constexpr uint16_t kMaxTickMs = 10000;

// A frame being built: head plus payload, never more than kMaxFrame.
struct Frame {
  std::array<uint8_t, kMaxFrame> bytes{};
  size_t size = kFrameHeadSize;

  explicit Frame(FrameType type) { PutWord(bytes.data(), type); }
  // False (and nothing added) when the frame would grow past kMaxFrame.
  bool Append(const void* data, size_t count) {
    if (count > bytes.size() - size) return false;
    if (count != 0) std::memcpy(bytes.data() + size, data, count);
    size += count;
    return true;
  }
  bool Append16(uint16_t v) {
    uint8_t b[2];
    PutWord(b, v);
    return Append(b, 2);
  }
  bool Append32(uint32_t v) {
    uint8_t b[4];
    PutLong(b, v);
    return Append(b, 4);
  }
};

// StatusInfo, read and written.  A tick of 0 or above kMaxTickMs, which no
// daemon names, reads as kDefaultTickMs (any process of the user may answer
// on the device path, and every wait of the program lasts ticks); a station
// name too long for its field is left out (the field stays zero).
struct StatusInfo {
  uint16_t state = 0;
  uint16_t tick_ms = kDefaultTickMs;
  uint32_t session = 0;  // hello reply only
  std::string station;
};
bool ParseStatusInfo(const uint8_t* payload, size_t size, StatusInfo& info);
bool PutStatusInfo(Frame& frame, const StatusInfo& info);

// With a LAN key the hello reply goes on after its StatusInfo with what a
// session needs to send and take sealed datagrams itself, and carries two
// descriptors: the station's sequence page and the session's own UDP
// socket (bound to the station's listen address, a
// port of its own).
//
//   offset  size  field (of the payload)
//       24     2  key size (32 to 64)
//       26    64  the key, zero-padded
//       90     4  drop chance of a sent datagram, in billionths (tests' faults)
//       94     4  duplicate chance, in billionths
//       98     4  delay of each copy, milliseconds
//      102     4  further jitter, up to this many milliseconds
//      106     8  the faults' seed
//      114     2  number of peers (at most kMaxSessionPeers)
//      116  36 n  per peer: name (16 bytes, NUL-padded), address family
//                 (4 or 6), port, address (16 bytes, network order; IPv4 in
//                 the first 4)
//
// The sequence page, written by the daemon and read by its sessions,
// 64-bit words at:
//     0  the counter of the last sealed datagram of the station: daemon and
//        sessions take the next one from it atomically (TakeCounter of
//        wire/seal/datagram_seal.h), so no two datagrams of one station carry
//        the same counter
//     8  the station's current epoch (wire/replay_check.h)
//    16  its previous epoch while that is still taken, else 0 (a session
//        seals and checks with epochs of its own, not these)
//    24  what the tests' faults did to the datagrams of the sessions'
//        sockets, summed over the sessions: datagrams put through them (24),
//        dropped (32), doubled (40); the daemon tells them when it stops
//    64  per peer, in the order of the hello reply: its epoch, when a
//        datagram may be sealed for it at once, else 0 (the session then
//        sends through the daemon, which asks the peer)
constexpr size_t kSealingOffset = kStatusInfoSize;
constexpr size_t kSealingKeySize = 64;
constexpr size_t kSealingPeersOffset = 116;
constexpr size_t kSealingPeerSize = 36;
constexpr size_t kMaxSessionPeers = 64;
constexpr size_t kSequencePageSize = 4096;
constexpr size_t kSequenceCounterOffset = 0;
constexpr size_t kSequenceEpochOffset = 8;
constexpr size_t kSequencePreviousOffset = 16;
constexpr size_t kSequenceSessionFaultsOffset = 24;  // 3 words
constexpr size_t kSequencePeerEpochOffset = 64;

struct SessionPeer {
  std::string name;
  uint8_t family = 4;  // 4 or 6
  uint16_t port = 0;
  std::array<uint8_t, 16> address{};
};

struct SessionSealing {
  std::array<uint8_t, kSealingKeySize> key{};  // the caller wipes it
  size_t key_size = 0;
  uint32_t drop_ppb = 0, duplicate_ppb = 0, delay_ms = 0, jitter_ms = 0;
  uint64_t seed = 0;
  std::array<SessionPeer, kMaxSessionPeers> peers{};
  size_t peer_count = 0;
};
// Appends the sealing part to a hello reply that holds its StatusInfo.
bool PutSessionSealing(Frame& frame, const SessionSealing& sealing);
// Reads it from a hello reply's payload; false when there is none or it is
// malformed (a key size out of bounds, too many peers, a size that
// disagrees).
bool ParseSessionSealing(const uint8_t* payload, size_t size, SessionSealing& sealing);

// The head of a kCommand frame: the frame head, the session id and the
// command kind; the arguments follow it.
constexpr size_t kCommandHeadSize = kFrameHeadSize + kCommandArgumentOffset;
void PutCommandHead(uint8_t* head, uint32_t session, uint16_t kind);

// A command payload as the daemon takes it.  kNotUnderstood unless: for
// kRegister and kRemove exactly an 8-byte socket name that is not empty;
// for kSend a PacketHeader whose length is at most kMaxMessage, exactly
// that much message after it, and a destination socket; for the card
// commands nothing after the kind.  Pointers point into the payload.
struct ParsedCommand {
  uint32_t session = 0;
  uint16_t kind = 0;
  std::string socket;               // kRegister, kRemove
  const uint8_t* header = nullptr;  // kSend: the PacketHeader
  const uint8_t* message = nullptr; // kSend: the message after it
  size_t length = 0;                // kSend: its length
};
int16_t ParseCommand(const uint8_t* payload, size_t size, ParsedCommand& out);

}  // namespace tq::tqnet

#endif  // TQ_WIRE_DEVICE_FRAMES_H_
