/*
 * Converts between a mail's zoneless stamp and the date line of a message, both by the local zone
 * of this process. StampMoment turns the decoded fields into a moment, and MessageDate writes a
 * moment with the zone offset in force at that time.
 */
#include "tools/maildir/message_date.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "tools/reading/stamp_text.h"

namespace tq {

bool StampMoment(const PackedStamp& stamp, std::time_t& moment) {
  StampFields fields;
  if (!DecodeStamp(stamp, fields)) return false;
  std::tm local{};
  // std::tm counts years from 1900 and months from 0: May 2024 is 124 and 4.
  local.tm_year = fields.year - 1900;
  local.tm_mon = fields.month - 1;
  local.tm_mday = fields.day;
  local.tm_hour = fields.hour;
  local.tm_min = fields.minute;
  local.tm_sec = fields.second;
  // Lets mktime find out whether summer time applied; 0 would shift summer stamps by an hour.
  local.tm_isdst = -1;
  moment = std::mktime(&local);
  return moment != static_cast<std::time_t>(-1);
}

std::string MessageDate(std::time_t moment) {
  // Names in English whatever the locale, as RFC 5322 has them.
  constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm local{};
  localtime_r(&moment, &local);
  const long offset_minutes = local.tm_gmtoff / 60;
  // The sign is printed apart from the digits: -12600 seconds are -210 minutes, written "-0330".
  const long magnitude = std::labs(offset_minutes);
  std::array<char, 64> text{};
  std::snprintf(text.data(), text.size(), "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                kDays[static_cast<size_t>(local.tm_wday)], local.tm_mday, kMonths[static_cast<size_t>(local.tm_mon)],
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, offset_minutes < 0 ? '-' : '+',
                magnitude / 60, magnitude % 60);
  return text.data();
}

}  // namespace tq
