#include "config/machine_table.h"

namespace tq {
namespace {

// Until the customization file has been read no machine is known, so the
// table starts out as the reader leaves it before its first line: all 0xFF.
std::array<MachineEntry, kMachineCount> UndefinedTable() {
  std::array<MachineEntry, kMachineCount> table;
  for (MachineEntry& entry : table) {
    entry.name.fill(static_cast<char>(kUndefinedMark));
    entry.path.fill(static_cast<char>(kUndefinedMark));
  }
  return table;
}

}  // namespace

std::array<MachineEntry, kMachineCount> MachineTable = UndefinedTable();

bool MachineDefined(int16_t machine_no) {
  if (machine_no < 0 || machine_no >= static_cast<int16_t>(kMachineCount)) return false;
  return static_cast<uint8_t>(MachineTable[static_cast<size_t>(machine_no)].name[0]) != kUndefinedMark;
}

CommandText* EditorCommand = nullptr;
CommandText* PagerCommand = nullptr;
TitleBlock* TitleLines = nullptr;

}  // namespace tq
