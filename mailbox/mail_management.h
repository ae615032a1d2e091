// The mail management file MAILMANG.BIN: the moment the program last ended,
// against which new mail is measured.
#ifndef TQ_MAILBOX_MAIL_MANAGEMENT_H_
#define TQ_MAILBOX_MAIL_MANAGEMENT_H_

namespace tq {

void ReadMailManagement();
void WriteMailManagement();

// The mailbox directory of the own machine (ends with "\"); nullptr while
// OwnMachineNo names no machine of the table.
const char* OwnMailboxDirectory();

}  // namespace tq

#endif  // TQ_MAILBOX_MAIL_MANAGEMENT_H_
