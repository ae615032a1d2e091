/*
 * One status query sets both the entry segments, inside LanCall, and the tick counter's address.
 */
#include "lan/driver_attach.h"

#include "lan/lan_call.h"
#include "lan/tick_counter.h"
#include "platform/far_address.h"

namespace tq {

int16_t AttachLanDriver(DriverStatus& status) {
  status.fill(0);
  int16_t result = LanCall(kLanStatus, FarAddressOf(status.data()), FarAddress{});
  // A failed query leaves the earlier address standing.
  if (result == 0) TickCounterAddress = DriverTickCounter(status);
  return result;
}

}  // namespace tq
