// A mail as an RFC 5322 message for a mail reader: From naming the sending
// station, Date from the mail's stamp, Subject from its first line, a
// Message-ID of its digest, MIME-Version and a text/plain body in UTF-8.
//
//   From: PC02 <PC02@tqnet.invalid>
//   Date: Wed, 01 May 2024 12:34:56 +0900
//   Subject: =?UTF-8?B?...?=
//   Message-ID: <0123...cdef@tqnet.invalid>
//   MIME-Version: 1.0
//   Content-Type: text/plain; charset=UTF-8
//   Content-Transfer-Encoding: 8bit
//   X-TQ-Mail: MLBOXFIL.003, machine 2, unread
//
// Addresses lie under the reserved domain tqnet.invalid: a LAN station has
// no mail address, and a reply must go nowhere.  A station name that is not
// an atom of ASCII has the local part "station".  Lines end in LF, as
// messages in a Maildir do.  Where the text holds bytes code page 932 has no
// character for, they are kept as they stand, and X-TQ-Unconverted says
// how many and at which offsets of the text.  A stamp that names no moment
// gives way to the time the mail arrived, and X-TQ-Stamp says so.
#ifndef TQ_TOOLS_MAILDIR_MAIL_MESSAGE_H_
#define TQ_TOOLS_MAILDIR_MAIL_MESSAGE_H_

#include <ctime>
#include <string>

#include "tools/reading/mail_file_reading.h"

namespace tq {

struct MailFacts {
  std::string station;    // the sending station, as the new-mail hook names it (Shift-JIS)
  std::string mail_name;  // the name the mail arrived under
  MailFileContents mail;
};

struct Message {
  std::string digest;  // MailDigest's
  std::time_t date = 0;
  std::string bytes;
};

// False when no digest could be made.
bool BuildMessage(const MailFacts& facts, Message& message);

// The text of the mail's first line in UTF-8, as its Subject has it: no
// CR, tabs as blanks, other control characters as "?", and "?" for what
// code page 932 has no character for.
std::string SubjectOf(const std::string& sjis_text);

}  // namespace tq

#endif  // TQ_TOOLS_MAILDIR_MAIL_MESSAGE_H_
