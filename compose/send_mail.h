// The send workflow behind menu entry 1, and delivery to every recipient.
#ifndef TQ_COMPOSE_SEND_MAIL_H_
#define TQ_COMPOSE_SEND_MAIL_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace tq {

// The name of the edit work file the last send made ("ED" and six
// characters); empty until the first one.  Never emptied again.
constexpr size_t kEditWorkNameSize = 10;
extern std::array<char, kEditWorkNameSize> EditWorkFileName;

// The length of the file DocumentFileName names, 0 when it cannot be opened.
int32_t DocumentLength();
// -1 when the recipient selection was left with ESC, else 0.
int16_t SendMail();
// Removes the outgoing mail files that programs which ended (killed in the
// middle of a delivery) left in the current directory.
void ClearLeftoverOutgoingMail();
// The result of the last listing or upload run, 0 when every recipient was
// served.
int16_t DeliverMail();
void ReportError(int16_t code);

}  // namespace tq

#endif  // TQ_COMPOSE_SEND_MAIL_H_
