/*
 * Copies the station name out of driver memory, then looks for it byte for byte among the defined
 * machines.
 */
#include "tools/send/this_station.h"

#include "config/machine_table.h"
#include "platform/far_address.h"
#include "tools/reading/machine_names.h"

namespace tq {

std::string DriverStationNameText(const DriverStatus& status) {
  const char* source = static_cast<const char*>(ResolveFar(DriverStationName(status)));
  if (source == nullptr) return "";
  std::string name;
  // The count bounds the read when no NUL ends the name.
  for (size_t i = 0; i < kMachineNameSize && source[i] != '\0'; ++i) name.push_back(source[i]);
  return name;
}

int16_t FindThisMachine(const std::string& station) {
  // Ascending order: of two entries with the same name, the lower number wins.
  for (int16_t m = 0; m < static_cast<int16_t>(kMachineCount); ++m) {
    if (MachineDefined(m) && MachineNameOf(m) == station) return m;
  }
  return -1;
}

}  // namespace tq
