// The LAN driver command channel: LanCall and the two ways of handing a
// command to the driver (through the device while the driver's segment is
// unknown, by its entry routines once a status query has reported it).
#ifndef TQ_LAN_LAN_CALL_H_
#define TQ_LAN_LAN_CALL_H_

#include <array>
#include <cstdint>

#include "platform/far_address.h"

namespace tq {

// Function codes.
constexpr int16_t kLanRegisterSocket = 2;
constexpr int16_t kLanRemoveSocket = 3;
constexpr int16_t kLanSendPacket = 4;
constexpr int16_t kLanStatus = 6;
constexpr int16_t kLanStartCard = 10;
constexpr int16_t kLanStopCard = 11;
constexpr int16_t kLanMonitorReg = 13;
constexpr int16_t kLanMonitorRem = 14;

constexpr char kDeviceName[] = "$TQ-NET ";

// The 20-byte status record.
constexpr size_t kDriverStatusSize = 20;
constexpr size_t kStatusSegmentOffset = 2;       // 16-bit: entry routines' segment
constexpr size_t kStatusStationNameOffset = 8;   // far address of the station name
constexpr size_t kStatusStateOffset = 14;        // 16-bit: 1 = running
constexpr size_t kStatusTickCounterOffset = 16;  // far address of the TickCounter
using DriverStatus = std::array<uint8_t, kDriverStatusSize>;

constexpr uint16_t kStrategyOffset = 0x0048;
constexpr uint16_t kInterruptOffset = 0x0055;
constexpr uint16_t kUnknownSegment = 0xFFFF;

// The library's entry addresses; segments 0xFFFF until a status query sets them.
extern FarAddress StrategyEntry;
extern FarAddress InterruptEntry;

int16_t LanCall(int16_t code, FarAddress p1, FarAddress p2);
int16_t DeliverLanCommand(FarAddress command, uint16_t length);
int16_t ReadDriverStatus(FarAddress record);

}  // namespace tq

#endif  // TQ_LAN_LAN_CALL_H_
