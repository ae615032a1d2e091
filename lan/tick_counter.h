// The driver's TickCounter, reached through the far address the status
// record gives.  The driver counts it down at a steady pace; the program
// writes 20 to start a wait and takes 0 as its end.  Every access is a single
// 16-bit atomic load or store.
#ifndef TQ_LAN_TICK_COUNTER_H_
#define TQ_LAN_TICK_COUNTER_H_

#include <cstdint>

#include "platform/far_address.h"

namespace tq {

constexpr uint16_t kWaitTicks = 20;

// Set at start-up from the status record, kept for the whole run.
extern FarAddress TickCounterAddress;

uint16_t LoadTickCounter();
void StoreTickCounter(uint16_t value);

}  // namespace tq

#endif  // TQ_LAN_TICK_COUNTER_H_
