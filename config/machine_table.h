// The tables the customization file fills: the machines of the LAN, the
// editor and pager commands, and the menu's title lines.
#ifndef TQ_CONFIG_MACHINE_TABLE_H_
#define TQ_CONFIG_MACHINE_TABLE_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace tq {

constexpr size_t kMachineCount = 16;
constexpr size_t kMachineNameSize = 9;   // 8 bytes of text and a NUL
constexpr size_t kMachinePathSize = 80;  // ends in "\" once set
constexpr uint8_t kUndefinedMark = 0xFF;

struct MachineEntry {
  std::array<char, kMachineNameSize> name;
  std::array<char, kMachinePathSize> path;
};
static_assert(sizeof(MachineEntry) == 89);

// Filled with 0xFF before the file is read; first name byte 0xFF = undefined.
extern std::array<MachineEntry, kMachineCount> MachineTable;
bool MachineDefined(int16_t machine_no);

constexpr size_t kCommandSize = 128;  // 127 bytes of text and a NUL
using CommandText = std::array<char, kCommandSize>;
extern CommandText* EditorCommand;
extern CommandText* PagerCommand;

constexpr size_t kTitleRows = 13;
constexpr size_t kTitleRowSize = 80;
using TitleBlock = std::array<std::array<char, kTitleRowSize>, kTitleRows>;
extern TitleBlock* TitleLines;

}  // namespace tq

#endif  // TQ_CONFIG_MACHINE_TABLE_H_
