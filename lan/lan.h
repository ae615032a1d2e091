// What the LAN driver interface offers: LanCall with its status record, and
// the driver's tick counter.
#ifndef TQ_LAN_LAN_H_
#define TQ_LAN_LAN_H_

#include "lan/lan_call.h"
#include "lan/tick_counter.h"

#endif  // TQ_LAN_LAN_H_
