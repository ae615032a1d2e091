#include "compose/recipients.h"

#include <cstdint>

#include "config/machine_table.h"
#include "frame/core/frame_state.h"

namespace tq {
namespace {

bool IsFieldBlank(char c) {
  // The white space that the "%d" input conversion skips.
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One signed decimal number at the start of field, as "%d" reads it: white
// space, an optional sign, then digits up to the first other byte.  Returns
// false (and leaves value alone) when no digit follows.  A number beyond
// the 16-bit range is held at the nearest end of that range rather than
// wrapped, so that a long typo can never turn into a valid machine number;
// validation clears it like any other value outside 0-15.
bool ConvertField(const char* field, int16_t& value) {
  const char* p = field;
  while (IsFieldBlank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  if (*p < '0' || *p > '9') return false;
  int32_t magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (magnitude <= INT16_MAX + 1) magnitude = magnitude * 10 + (*p - '0');
  }
  int32_t result = negative ? -magnitude : magnitude;
  if (result > INT16_MAX) result = INT16_MAX;
  if (result < INT16_MIN) result = INT16_MIN;
  value = static_cast<int16_t>(result);
  return true;
}

void ConvertIntoSlot(const char* field, size_t slot) {
  int16_t value = 0;
  if (ConvertField(field, value)) RecipientList[slot] = value;
}

}  // namespace

// Every slot is empty at program start.
std::array<int16_t, kRecipientSlots> RecipientList = [] {
  std::array<int16_t, kRecipientSlots> list;
  list.fill(kEmptySlot);
  return list;
}();

void ClearRecipientList() { RecipientList.fill(kEmptySlot); }

void ParseRecipients(char* text) {
  size_t slot = 0;
  size_t field_start = 0;
  size_t position = 0;
  while (text[position] != '\0' && slot < kRecipientSlots) {
    if (text[position] == ',') {
      text[position] = '\0';
      ConvertIntoSlot(&text[field_start], slot);
      ++slot;
      field_start = position + 1;
    }
    ++position;
  }
  // After the 16th comma the scan stops right behind it, so this takes only
  // a last field that no comma closed.
  if (position != field_start) ConvertIntoSlot(&text[field_start], slot);
}

void ValidateRecipients() {
  for (int16_t& slot : RecipientList) {
    if (slot == kEmptySlot) continue;
    if (static_cast<uint16_t>(slot) >= kMachineCount || slot == OwnMachineNo || !MachineDefined(slot)) {
      slot = kEmptySlot;
    }
  }
}

int16_t RecipientListEmpty() {
  for (int16_t slot : RecipientList) {
    if (slot != kEmptySlot) return 0;
  }
  return -1;
}

}  // namespace tq
