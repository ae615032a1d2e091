// The mail file tqsend sends, built as tqpost builds its outgoing mail: the
// MailHeader (the mark, unread, the stamp of now, the sender's machine
// number), then the text.
#ifndef TQ_TOOLS_SEND_OUTGOING_MAIL_H_
#define TQ_TOOLS_SEND_OUTGOING_MAIL_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace tq {

// Writes the mail file at path (a host path without "\"), replacing what is
// there; false when it could not be written whole.
bool WriteOutgoingMail(const char* path, std::string_view text, int16_t sender);

// Makes an empty file of this user's alone (mode 0600) under $TMPDIR, else
// /tmp, for the outgoing mail, and names it to the file system as a file
// to remove should the program be ended; its path, "" when none could be
// made.
std::string MakeOutgoingMailFile();

}  // namespace tq

#endif  // TQ_TOOLS_SEND_OUTGOING_MAIL_H_
