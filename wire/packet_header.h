// The 44-byte PacketHeader that goes with every packet between stations,
// as the program hands it to the LAN driver and as the driver hands it to a
// receiving routine.  Numbers are little-endian (wire/byte_order.h).
//
//   offset  size
//    0      10    (zero)
//   10       2    message length
//   12      16    machine: the destination on sending, the sender on receipt
//   28       8    destination socket name
//   36       8    source socket name
#ifndef TQ_WIRE_PACKET_HEADER_H_
#define TQ_WIRE_PACKET_HEADER_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace tq {

constexpr size_t kPacketHeaderSize = 44;
constexpr size_t kHeaderLengthOffset = 10;       // 16-bit message length
constexpr size_t kHeaderMachineOffset = 12;      // 16 bytes: machine (station) name
constexpr size_t kHeaderMachineSize = 16;
constexpr size_t kHeaderDestSocketOffset = 28;   // 8 bytes
constexpr size_t kHeaderSourceSocketOffset = 36; // 8 bytes

constexpr size_t kSocketNameSize = 8;
constexpr size_t kStationNameSize = 16;  // at most 15 characters and a NUL
static_assert(kHeaderMachineSize == kStationNameSize);
static_assert(kHeaderDestSocketOffset == kHeaderMachineOffset + kHeaderMachineSize);
static_assert(kHeaderSourceSocketOffset == kHeaderDestSocketOffset + kSocketNameSize);
static_assert(kPacketHeaderSize == kHeaderSourceSocketOffset + kSocketNameSize);

constexpr size_t kMaxMessage = 2260;  // the largest message a station carries

using PacketHeader = std::array<uint8_t, kPacketHeaderSize>;

// The sockets of the file service: the client's and the service's.
constexpr char kFileSocket[] = "file";
constexpr char kServiceSocket[] = "fserv";

}  // namespace tq

#endif  // TQ_WIRE_PACKET_HEADER_H_
