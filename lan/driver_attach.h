// The status query of start-up: it finds the resident driver, whose entry
// routines every later command takes, and the driver's TickCounter.
#ifndef TQ_LAN_DRIVER_ATTACH_H_
#define TQ_LAN_DRIVER_ATTACH_H_

#include <cstdint>

#include "wire/driver_status.h"

namespace tq {

// Clears `status`, asks the driver for its status record (LanCall code 6)
// and, when it answers, keeps the TickCounter address the record gives.
// Returns LanCall's result (0 when the driver answered); the caller looks at
// DriverState(status) to see whether the LAN is running.
int16_t AttachLanDriver(DriverStatus& status);

}  // namespace tq

#endif  // TQ_LAN_DRIVER_ATTACH_H_
