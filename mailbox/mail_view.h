// The mail list: pages of 22, reading through the pager, keeping
// (mailbox/mail_keep.h) or deleting.
//
// A mail that can no longer be read when chosen, a pager command line
// longer than 79 characters, and a keep or a delete that cannot be done
// (a full disk, a read-only mail), are reported on row 24, the last with
// the program's write-error wording, and the mail is left as it was.  The sender column shows "#n" for a machine number that names
// no defined machine.
#ifndef TQ_MAILBOX_MAIL_VIEW_H_
#define TQ_MAILBOX_MAIL_VIEW_H_

#include <cstdint>

#include "mailbox/mail_file.h"

namespace tq {

uint16_t ShowMailView(uint16_t mode);
// Removes what programs that ended (killed while the pager showed a mail,
// or in the middle of a keep) left: pager copies in the current directory
// and keep work files in the own mailbox.
void ClearMailViewLeftovers();
uint16_t BrowseMailList(uint16_t mode);
void ReadListedMail(uint16_t number);
// "YY-MM-DD HH:MM" and a NUL into text (15 bytes at least).
void FormatStamp(const PackedStamp& stamp, char* text);

}  // namespace tq

#endif  // TQ_MAILBOX_MAIL_VIEW_H_
