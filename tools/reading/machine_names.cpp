/*
 * Turns a configuration read that ends in a thrown ProgramExit into false, and looks up machine
 * names.
 */
#include "tools/reading/machine_names.h"

#include <cstring>

#include "config/customization_file.h"
#include "config/machine_table.h"
#include "platform/program_exit.h"

namespace tq {

bool ReadMachineTable() {
  try {
    ReadCustomizationFile();
  } catch (const ProgramExit&) {
    return false;
  }
  return true;
}

std::string MachineNameOf(int16_t machine_no) {
  if (!MachineDefined(machine_no)) return "";
  const auto& name = MachineTable[static_cast<size_t>(machine_no)].name;
  // Stops before the array's last byte, so an unterminated name stays in bounds.
  return std::string(name.data(), strnlen(name.data(), name.size() - 1));
}

}  // namespace tq
