// The mail management file MAILMANG.BIN: the moment the program last ended,
// against which new mail is measured.
#ifndef TQ_MAILBOX_MAIL_MANAGEMENT_H_
#define TQ_MAILBOX_MAIL_MANAGEMENT_H_

namespace tq {

void ReadMailManagement();
void WriteMailManagement();

}  // namespace tq

#endif  // TQ_MAILBOX_MAIL_MANAGEMENT_H_
