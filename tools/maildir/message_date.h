// The Date of a message made from a mail: the mail's PackedStamp, the
// sending machine's local time of day with no zone, read as a time of the
// local zone of the machine that delivers it (TZ, else the system's zone):
// the machines of one LAN are taken to keep one site's time.
#ifndef TQ_TOOLS_MAILDIR_MESSAGE_DATE_H_
#define TQ_TOOLS_MAILDIR_MESSAGE_DATE_H_

#include <ctime>
#include <string>

#include "wire/mail_header.h"

namespace tq {

// The moment the stamp names in the local zone; false when it names none
// (tools/reading/stamp_text.h).  A time the local zone skips (the hour a summer
// time begins) is taken as mktime takes it.
bool StampMoment(const PackedStamp& stamp, std::time_t& moment);

// RFC 5322's date-time of a moment in the local zone:
// "Wed, 01 May 2024 12:34:56 +0900".
std::string MessageDate(std::time_t moment);

}  // namespace tq

#endif  // TQ_TOOLS_MAILDIR_MESSAGE_DATE_H_
