// The mail file: a 7-byte MailHeader followed by the text (wire/mail_header.h),
// the 21-byte MailboxEntry of the mailbox table (wire/mailbox_entry.h), and
// the making of a stamp from the clock.
#ifndef TQ_MAILBOX_MAIL_FILE_H_
#define TQ_MAILBOX_MAIL_FILE_H_

#include "wire/mail_header.h"
#include "wire/mail_name.h"  // kMailPattern, kMailNamePrefix
#include "wire/mailbox_entry.h"

namespace tq {

// Fills stamp with the current local time, then date (two separate requests).
void MakeStamp(PackedStamp& stamp);

}  // namespace tq

#endif  // TQ_MAILBOX_MAIL_FILE_H_
