// The LAN driver command channel: LanCall and the two ways of handing a
// command to the driver (through the device while the driver's segment is
// unknown, by its entry routines once a status query has reported it).
#ifndef TQ_LAN_LAN_CALL_H_
#define TQ_LAN_LAN_CALL_H_

#include <cstdint>

#include "platform/far_address.h"
#include "platform/lan_device.h"
#include "wire/lan_command.h"  // the function codes and the command layout

namespace tq {

constexpr uint16_t kUnknownSegment = 0xFFFF;

// The library's entry addresses; segments 0xFFFF until a status query sets them.
extern FarAddress StrategyEntry;
extern FarAddress InterruptEntry;

int16_t LanCall(int16_t code, FarAddress p1, FarAddress p2);
int16_t DeliverLanCommand(FarAddress command, uint16_t length);
int16_t ReadDriverStatus(FarAddress record);

}  // namespace tq

#endif  // TQ_LAN_LAN_CALL_H_
