// Keeping a read mail, and copying mail text.
//
// A kept mail is written whole to a work file of its own in the mailbox
// ("KP" and six characters, ".$$$", made exclusively, which no mail pattern
// matches), put on the disk, and renamed over the mail, so it is either
// complete or unchanged, also when two programs keep mails at once or the
// power fails; a read-only mail is neither replaced nor deleted.  The work
// file is held while the program lives (FileSystem::CreateHeld), so one
// left by a program killed in the middle of a keep is known and cleared.
#ifndef TQ_MAILBOX_MAIL_KEEP_H_
#define TQ_MAILBOX_MAIL_KEEP_H_

#include "mailbox/mail_file.h"
#include "platform/files.h"

namespace tq {

// The header with the read flag set and the text of text_file become the
// mail at mail_path (a mail of directory), which must still be the mail
// shown (open as shown): another program may have deleted that one and the
// station put a new mail under its name.  False, with whatever the name
// holds left as it was, when that cannot be done whole.
bool KeepMailText(const char* directory, const char* mail_path, FileHandle shown, MailHeader header,
                  const char* text_file);

// Removes from the mailbox directory the keep work files of programs that
// have ended (killed in the middle of a keep); those of live programs stay.
void ClearLeftoverKeepFiles(const char* directory);

// Copies the text from the position of from to the end into to: read line
// by line by their byte counts, so NUL bytes inside a line survive, and
// written in chunks of many lines.  False when a read or a write fails.
bool CopyText(FileHandle from, FileHandle to);

}  // namespace tq

#endif  // TQ_MAILBOX_MAIL_KEEP_H_
