/*
 * Unpacks the two 16-bit words of a stamp into calendar fields and prints them. A stamp that names
 * no real moment is shown as its raw words instead.
 */
#include "tools/reading/stamp_text.h"

#include <array>
#include <cstdio>

namespace tq {
namespace {

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[static_cast<size_t>(month - 1)];
}

}  // namespace

bool DecodeStamp(const PackedStamp& stamp, StampFields& fields) {
  StampFields f;
  // Date word 0x58A1 gives 1980 + 44, month 5, day 1; time word 0x645C gives 12:34 and 28 * 2 = 56
  // seconds.
  f.year = 1980 + (stamp.date >> 9);
  f.month = (stamp.date >> 5) & 0x0F;
  f.day = stamp.date & 0x1F;
  f.hour = stamp.time >> 11;
  f.minute = (stamp.time >> 5) & 0x3F;
  f.second = (stamp.time & 0x1F) * 2;
  // The month is tested first because DaysInMonth indexes its table with month - 1.
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > DaysInMonth(f.year, f.month)) return false;
  // Five bits of seconds reach 62, so 30 and 31 are refused here.
  if (f.hour > 23 || f.minute > 59 || f.second > 58) return false;
  fields = f;
  return true;
}

std::string StampText(const PackedStamp& stamp) {
  std::array<char, 64> text{};
  StampFields f;
  if (DecodeStamp(stamp, f)) {
    std::snprintf(text.data(), text.size(), "%04d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day, f.hour,
                  f.minute, f.second);
  } else {
    std::snprintf(text.data(), text.size(), "no date (time word 0x%04X, date word 0x%04X)",
                  static_cast<unsigned>(stamp.time), static_cast<unsigned>(stamp.date));
  }
  return text.data();
}

}  // namespace tq
