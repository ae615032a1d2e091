#include "mailbox/mail_file.h"

#include "platform/clock.h"

namespace tq {

void MakeStamp(PackedStamp& stamp) {
  // Time first, then date, as two requests: just before midnight the old
  // day's time can meet the new day's date, which is how stamps have always
  // been made.
  TimeOfDay now = TheClock().GetTime();
  stamp.time = static_cast<uint16_t>(now.hour * 2048 + now.minute * 32 + now.second / 2);
  CalendarDate today = TheClock().GetDate();
  stamp.date = static_cast<uint16_t>((today.year - 1980) * 512 + today.month * 32 + today.day);
}

}  // namespace tq
