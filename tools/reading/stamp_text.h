// A mail's PackedStamp as a calendar date and a time of day.
//
// The stamp is the sending machine's local time when the mail was built,
// with no zone: a LAN of these machines is one site, so whoever reads it
// takes it as a time of their own local zone.
#ifndef TQ_TOOLS_READING_STAMP_TEXT_H_
#define TQ_TOOLS_READING_STAMP_TEXT_H_

#include <string>

#include "wire/mail_header.h"

namespace tq {

struct StampFields {
  int year = 1980;
  int month = 1;   // 1 to 12
  int day = 1;     // 1 to the month's last
  int hour = 0;    // 0 to 23
  int minute = 0;  // 0 to 59
  int second = 0;  // 0 to 58, even
};

// False when a field names no moment: a month of 0 or above 12, a day the
// month does not have, an hour above 23, a minute above 59, a second above
// 58.
bool DecodeStamp(const PackedStamp& stamp, StampFields& fields);

// "2024-05-01 12:34:56", or "no date (time word 0x1234, date word 0x5678)".
std::string StampText(const PackedStamp& stamp);

}  // namespace tq

#endif  // TQ_TOOLS_READING_STAMP_TEXT_H_
