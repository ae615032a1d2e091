// What the LAN driver interface offers: LanCall with its status record, the
// status query of start-up, and the driver's tick counter.
#ifndef TQ_LAN_LAN_H_
#define TQ_LAN_LAN_H_

#include "lan/driver_attach.h"
#include "lan/lan_call.h"
#include "lan/tick_counter.h"

#endif  // TQ_LAN_LAN_H_
