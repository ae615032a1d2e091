// The LAN driver's 20-byte status record, which an IOCTL read of the
// driver device gives, and where the resident driver's entry routines and
// result word lie in its segment.
//
//   offset  size
//    0       2    (zero)
//    2       2    segment of the entry routines
//    4       4    (zero)
//    8       4    far address of the station name
//   12       2    (zero)
//   14       2    state: 1 = running
//   16       4    far address of the TickCounter
#ifndef TQ_WIRE_DRIVER_STATUS_H_
#define TQ_WIRE_DRIVER_STATUS_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "wire/byte_order.h"
#include "wire/far_pointer.h"

namespace tq {

constexpr char kDeviceName[] = "$TQ-NET ";

constexpr size_t kDriverStatusSize = 20;
constexpr size_t kStatusSegmentOffset = 2;       // 16-bit: entry routines' segment
constexpr size_t kStatusStationNameOffset = 8;   // far address of the station name
constexpr size_t kStatusStateOffset = 14;        // 16-bit: 1 = running
constexpr size_t kStatusTickCounterOffset = 16;  // far address of the TickCounter
using DriverStatus = std::array<uint8_t, kDriverStatusSize>;

constexpr uint16_t kDriverRunning = 1;

// Where the resident driver's entry routines and result word lie in its
// segment.
constexpr uint16_t kStrategyOffset = 0x0048;
constexpr uint16_t kResultWordOffset = 0x0053;
constexpr uint16_t kInterruptOffset = 0x0055;

inline uint16_t DriverSegment(const DriverStatus& status) {
  return GetWord(status.data() + kStatusSegmentOffset);
}
inline uint16_t DriverState(const DriverStatus& status) {
  return GetWord(status.data() + kStatusStateOffset);
}
inline FarAddress DriverStationName(const DriverStatus& status) {
  return LoadFarAddress(status.data() + kStatusStationNameOffset);
}
inline FarAddress DriverTickCounter(const DriverStatus& status) {
  return LoadFarAddress(status.data() + kStatusTickCounterOffset);
}

// A whole record: every byte not named above is zero.
inline void PutDriverStatus(DriverStatus& status, uint16_t segment, FarAddress station_name,
                            uint16_t state, FarAddress tick_counter) {
  status.fill(0);
  PutWord(status.data() + kStatusSegmentOffset, segment);
  StoreFarAddress(status.data() + kStatusStationNameOffset, station_name);
  PutWord(status.data() + kStatusStateOffset, state);
  StoreFarAddress(status.data() + kStatusTickCounterOffset, tick_counter);
}

}  // namespace tq

#endif  // TQ_WIRE_DRIVER_STATUS_H_
