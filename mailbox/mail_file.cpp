#include "mailbox/mail_file.h"

#include "platform/clock.h"

namespace tq {

bool StampLater(const PackedStamp& a, const PackedStamp& b) {
  if (a.date != b.date) return a.date > b.date;
  return a.time > b.time;
}

void MakeStamp(PackedStamp& stamp) {
  // Time first, then date, as two requests: just before midnight the old
  // day's time can meet the new day's date, which is how stamps have always
  // been made.
  TimeOfDay now = TheClock().GetTime();
  stamp.time = static_cast<uint16_t>(now.hour * 2048 + now.minute * 32 + now.second / 2);
  CalendarDate today = TheClock().GetDate();
  stamp.date = static_cast<uint16_t>((today.year - 1980) * 512 + today.month * 32 + today.day);
}

void EncodeMailHeader(const MailHeader& header, uint8_t* bytes) {
  bytes[0] = header.mark;
  bytes[1] = header.read_flag;
  bytes[2] = static_cast<uint8_t>(header.stamp.time & 0xFF);
  bytes[3] = static_cast<uint8_t>(header.stamp.time >> 8);
  bytes[4] = static_cast<uint8_t>(header.stamp.date & 0xFF);
  bytes[5] = static_cast<uint8_t>(header.stamp.date >> 8);
  bytes[6] = header.sender;
}

MailHeader DecodeMailHeader(const uint8_t* bytes) {
  MailHeader header;
  header.mark = bytes[0];
  header.read_flag = bytes[1];
  header.stamp.time = static_cast<uint16_t>(bytes[2] | (bytes[3] << 8));
  header.stamp.date = static_cast<uint16_t>(bytes[4] | (bytes[5] << 8));
  header.sender = bytes[6];
  return header;
}

}  // namespace tq
