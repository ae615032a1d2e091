// The mail list: pages of 22, reading through the pager, keeping or deleting.
//
// A kept mail is written whole to a work file of its own in the mailbox
// ("KP" and six characters, ".$$$", made exclusively, which no mail pattern
// matches), put on the disk, and renamed over the mail, so it is either
// complete or unchanged, also when two programs keep mails at once or the
// power fails; a read-only mail is neither replaced nor deleted.
// A mail that can no longer be read when chosen, and a pager command line
// longer than 79 characters, are reported on row 24 and the mail is left
// as it was.  The sender column shows "#n" for a machine number that names
// no defined machine.
#ifndef TQ_MAILBOX_MAIL_VIEW_H_
#define TQ_MAILBOX_MAIL_VIEW_H_

#include <cstdint>

#include "mailbox/mail_file.h"

namespace tq {

uint16_t ShowMailView(uint16_t mode);
uint16_t BrowseMailList(uint16_t mode);
void ReadListedMail(uint16_t number);
// Keeping: the header with the read flag set and the text of text_file
// become the mail at mail_path (a mail of directory).  False, with the mail
// as it was, when that cannot be done whole.
bool KeepMailText(const char* directory, const char* mail_path, MailHeader header, const char* text_file);
// "YY-MM-DD HH:MM" and a NUL into text (15 bytes at least).
void FormatStamp(const PackedStamp& stamp, char* text);

}  // namespace tq

#endif  // TQ_MAILBOX_MAIL_VIEW_H_
