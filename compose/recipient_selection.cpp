// The recipient selection screen: lists the machines that can be written
// to and reads machine numbers until one of them is valid, or ESC.
#include <array>
#include <cstring>

#include "compose/recipients.h"
#include "config/machine_table.h"
#include "frame/core/frame_state.h"
#include "frame/core/line_input.h"
#include "frame/core/screen.h"

namespace tq {
namespace {

// 現在定義されているマシン情報は以下の通りです。
constexpr char kMachineListTitle[] =
    "\x8c\xbb\x8d\xdd\x92\xe8\x8b\x60\x82\xb3\x82\xea\x82\xc4\x82\xa2\x82\xe9\x83\x7d\x83\x56\x83\x93"
    "\x8f\xee\x95\xf1\x82\xcd\x88\xc8\x89\xba\x82\xcc\x92\xca\x82\xe8\x82\xc5\x82\xb7\x81\x42";
// 上記の番号を参考にして、相手先マシンNoを入力して下さい。
constexpr char kNumberHelp[] =
    "\x8f\xe3\x8b\x4c\x82\xcc\x94\xd4\x8d\x86\x82\xf0\x8e\x51\x8d\x6c\x82\xc9\x82\xb5\x82\xc4\x81\x41"
    "\x91\x8a\x8e\xe8\x90\xe6\x83\x7d\x83\x56\x83\x93No\x82\xf0\x93\xfc\x97\xcd\x82\xb5\x82\xc4\x89\xba"
    "\x82\xb3\x82\xa2\x81\x42";
// (カンマで区切る事で複数指定も可。上記以外又は自分の番号は無視されます。)
constexpr char kListHelp[] =
    "(\x83\x4a\x83\x93\x83\x7d\x82\xc5\x8b\xe6\x90\xd8\x82\xe9\x8e\x96\x82\xc5\x95\xa1\x90\x94\x8e\x77"
    "\x92\xe8\x82\xe0\x89\xc2\x81\x42\x8f\xe3\x8b\x4c\x88\xc8\x8a\x4f\x96\x94\x82\xcd\x8e\xa9\x95\xaa"
    "\x82\xcc\x94\xd4\x8d\x86\x82\xcd\x96\xb3\x8e\x8b\x82\xb3\x82\xea\x82\xdc\x82\xb7\x81\x42)";
constexpr char kNumberPrompt[] = "No=";

constexpr int16_t kFirstMachineRow = 3;
constexpr int16_t kFieldColumn = 8;
constexpr int16_t kFieldRow = 24;
constexpr int16_t kFieldLength = 60;
constexpr uint16_t kKeyCr = 0x0D;
constexpr uint8_t kEscOrCr[] = {0x1B, 0x0D, 0xFF};

// The field of 60 characters and its NUL.
constexpr size_t kFieldBufferSize = 62;
static_assert(kFieldBufferSize >= kFieldLength + 1);

// A table field that the customization file may have filled to its last
// byte is printed no further than the field.
int FieldLength(const char* field, size_t size) {
  return static_cast<int>(strnlen(field, size));
}

void ShowMachineList() {
  int16_t row = kFirstMachineRow;
  for (int16_t m = 0; m < static_cast<int16_t>(kMachineCount); ++m) {
    if (!MachineDefined(m) || m == OwnMachineNo) continue;
    const MachineEntry& entry = MachineTable[m];
    MoveCursor(row, 1);
    ConsolePrintf("No = %d  NAME = %.*s  PATH = %.*s", m, FieldLength(entry.name.data(), entry.name.size()),
                  entry.name.data(), FieldLength(entry.path.data(), entry.path.size()), entry.path.data());
    ++row;
  }
}

}  // namespace

int16_t SelectRecipients() {
  ClearScreen();
  MoveCursor(1, 1);
  ConsoleText(kMachineListTitle);
  ShowMachineList();
  MoveCursor(22, 5);
  ConsoleText(kNumberHelp);
  MoveCursor(23, 5);
  ConsoleText(kListHelp);
  MoveCursor(24, 5);
  ConsoleText(kNumberPrompt);

  std::array<char, kFieldBufferSize> field{};
  for (;;) {
    uint16_t key = LineInput(kFieldColumn, kFieldRow, kFieldLength, kEscOrCr, field.data(), 0);
    if (key != kKeyCr) return -1;
    if (field[0] == '\0') continue;
    ParseRecipients(field.data());
    ValidateRecipients();
    // A rejected input leaves the list empty again, since validation
    // cleared whatever the parse wrote; the blanked field is the only sign.
    if (!RecipientListEmpty()) return 0;
  }
}

}  // namespace tq
