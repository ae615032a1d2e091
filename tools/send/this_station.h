// This station's machine in TQPOST.CFG: the entry whose name is the station
// name the LAN driver reports, as tqpost finds its own machine.
#ifndef TQ_TOOLS_SEND_THIS_STATION_H_
#define TQ_TOOLS_SEND_THIS_STATION_H_

#include <cstdint>
#include <string>

#include "wire/driver_status.h"

namespace tq {

// The station name of the driver's status record ("" when its address
// resolves to nothing); one byte more than a machine name is read, so that
// a longer name matches no entry rather than matching by its first 8.
std::string DriverStationNameText(const DriverStatus& status);

// The defined machine of that name, -1 when there is none.
int16_t FindThisMachine(const std::string& station);

}  // namespace tq

#endif  // TQ_TOOLS_SEND_THIS_STATION_H_
