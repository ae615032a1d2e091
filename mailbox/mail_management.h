// The mail management file MAILMANG.BIN: one stamp, against which new mail
// is measured (LastCheckStamp, mailbox_scan.h).
//
// The stamp stands for the mail the program has told of, not for the moment
// it ended: a mail that reached the mailbox while the program was open and
// that no notice told of must count as new at the next start, whatever the
// time of leaving.  So the stamp a run writes is the newest of the stamp it
// read and of the header stamps of the mails its new-mail notices told of,
// each taken no later than the moment of the scan that found it (a sender
// whose clock runs ahead must not hide everyone else's mail).  A mail that
// no notice told of keeps counting as new, unless a mail told of carries a
// later stamp (sent after it, yet arrived first).  The file keeps its
// format: the 4 bytes of one PackedStamp.
#ifndef TQ_MAILBOX_MAIL_MANAGEMENT_H_
#define TQ_MAILBOX_MAIL_MANAGEMENT_H_

#include "mailbox/mail_file.h"

namespace tq {

// Loads LastCheckStamp (and the stamp to be written) at start-up.
void ReadMailManagement();
// Writes the stamp the next start measures from.
void WriteMailManagement();

// The new-mail notice tells of the mails of the scan just made with ScanNew
// (MailboxTable), which began at scan_time.
void RememberAnnouncedMail(const PackedStamp& scan_time);
// What WriteMailManagement writes.
extern PackedStamp AnnouncedMailStamp;

// The mailbox directory of the own machine (ends with "\"); nullptr while
// OwnMachineNo names no machine of the table.
const char* OwnMailboxDirectory();

}  // namespace tq

#endif  // TQ_MAILBOX_MAIL_MANAGEMENT_H_
