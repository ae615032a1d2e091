// The recipient list and its operations: parsing comma-separated machine
// numbers, validation against MachineTable, the emptiness test and the
// selection screen.
#ifndef TQ_COMPOSE_RECIPIENTS_H_
#define TQ_COMPOSE_RECIPIENTS_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace tq {

constexpr int16_t kEmptySlot = -1;
constexpr size_t kRecipientSlots = 16;
extern std::array<int16_t, kRecipientSlots> RecipientList;

void ClearRecipientList();
// Cuts text up in place (commas become NULs) and fills slots from 0 on.
void ParseRecipients(char* text);
void ValidateRecipients();
// -1 when all 16 slots are -1, else 0.
int16_t RecipientListEmpty();
// 0 when a valid recipient stands in the list, -1 on ESC.
int16_t SelectRecipients();

}  // namespace tq

#endif  // TQ_COMPOSE_RECIPIENTS_H_
