// The UDP datagram that carries one packet from station to station.
//
//   offset  size  field
//        0     4  magic "TQNT"
//        4     1  version (1)
//        5     1  kind: 0 a packet, 1 echo request, 2 echo reply
//                 (tqnetd/operator/echo.h), 3 epoch request, 4 epoch reply, 5
//                 epoch notice (wire/peer_epoch.h; sealed datagrams only);
//                 only a packet names sockets
//        6    16  source station, NUL-padded (at most 15 characters)
//       22    16  destination station, NUL-padded
//       38     8  destination socket, NUL-padded (8 characters fill it)
//       46     8  source socket
//       54     2  message length, little-endian, at most 2260
//       56     n  message
//
// A datagram that is shorter, longer or otherwise not of this form is not
// a packet and is dropped.
#ifndef TQ_WIRE_STATION_DATAGRAM_H_
#define TQ_WIRE_STATION_DATAGRAM_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/packet_header.h"

namespace tq::tqnet {

// The head's fields, as the table above lays them down.
inline constexpr uint8_t kDatagramMagic[4] = {'T', 'Q', 'N', 'T'};
constexpr size_t kDatagramMagicOffset = 0;
constexpr size_t kDatagramVersionOffset = 4;
constexpr size_t kDatagramKindOffset = 5;
constexpr size_t kDatagramSourceStationOffset = 6;       // kStationNameSize bytes
constexpr size_t kDatagramDestinationStationOffset = 22; // kStationNameSize bytes
constexpr size_t kDatagramDestinationSocketOffset = 38;  // kSocketNameSize bytes
constexpr size_t kDatagramSourceSocketOffset = 46;       // kSocketNameSize bytes
constexpr size_t kDatagramLengthOffset = 54;             // 16-bit
constexpr size_t kDatagramHeadSize = 56;
static_assert(kDatagramVersionOffset == kDatagramMagicOffset + sizeof kDatagramMagic);
static_assert(kDatagramDestinationStationOffset == kDatagramSourceStationOffset + kStationNameSize);
static_assert(kDatagramDestinationSocketOffset == kDatagramDestinationStationOffset + kStationNameSize);
static_assert(kDatagramSourceSocketOffset == kDatagramDestinationSocketOffset + kSocketNameSize);
static_assert(kDatagramLengthOffset == kDatagramSourceSocketOffset + kSocketNameSize);
static_assert(kDatagramHeadSize == kDatagramLengthOffset + 2);

constexpr size_t kMaxDatagram = kDatagramHeadSize + kMaxMessage;
constexpr uint8_t kDatagramVersion = 1;

enum DatagramKind : uint8_t {
  kPacketDatagram = 0,
  kEchoRequest = 1,
  kEchoReply = 2,
  kEpochRequest = 3,  // message: an 8-byte nonce
  kEpochReply = 4,    // message: the request's nonce; the epoch is the seal's sender epoch
  kEpochNotice = 5,   // no message: "your datagram carried no epoch of mine; ask"
};
constexpr uint8_t kLastDatagramKind = kEpochNotice;

struct Packet {
  uint8_t kind = kPacketDatagram;
  std::string source_station;
  std::string destination_station;
  std::string destination_socket;
  std::string source_socket;
  const uint8_t* message = nullptr;
  size_t length = 0;
};

// The datagram's size, or 0 when a field does not fit.
size_t EncodeDatagram(const Packet& packet, std::array<uint8_t, kMaxDatagram>& out);

// False for anything that is not a well-formed datagram; message points
// into bytes.
bool DecodeDatagram(const uint8_t* bytes, size_t size, Packet& packet);

}  // namespace tq::tqnet

#endif  // TQ_WIRE_STATION_DATAGRAM_H_
