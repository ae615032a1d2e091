// A mail file as it lies in a mailbox: its 7-byte MailHeader and its text,
// read from a host path.
#ifndef TQ_TOOLS_READING_MAIL_FILE_READING_H_
#define TQ_TOOLS_READING_MAIL_FILE_READING_H_

#include <ctime>
#include <string>

#include "wire/mail_header.h"

namespace tq {

struct MailFileContents {
  MailHeader header;
  std::string text;       // everything after the header (Shift-JIS)
  std::time_t written = 0;  // the file's last change: when it arrived
};

enum class MailFileRead {
  kRead,
  kCannotOpen,  // missing, not a regular file, or not ours to read
  kTooShort,    // shorter than a header: not a mail file
  kReadError,
};

// The path is a host path ("/" as separator), opened as it stands.
MailFileRead ReadMailFile(const char* path, MailFileContents& mail);

// What a result says of the file, in words ("cannot be read").
const char* MailFileReadText(MailFileRead result);

}  // namespace tq

#endif  // TQ_TOOLS_READING_MAIL_FILE_READING_H_
