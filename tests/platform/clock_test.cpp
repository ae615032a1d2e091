/*
 * Checks how local time becomes clock fields and packed DOS words, mostly from fixed calendar
 * values so that the results do not depend on the current time.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "platform/dos_file_info.h"
#include "platform/posix_clock.h"

namespace tq {
namespace {

// std::tm counts years from 1900 and months from 0, so February 2024 is stored as 124 and 1.
std::tm Local(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(ClockTest, FieldsOfLocalTime) {
  // Nanoseconds are cut, not rounded: 987654321 / 10000000 gives 98.
  TimeOfDay time = TimeOfDayFrom(Local(2024, 2, 29, 23, 59, 60), 987654321);
  EXPECT_EQ(time.hour, 23);
  EXPECT_EQ(time.minute, 59);
  EXPECT_EQ(time.second, 59);  // leap second
  EXPECT_EQ(time.hundredths, 98);

  CalendarDate date = CalendarDateFrom(Local(2024, 2, 29, 0, 0, 0));
  EXPECT_EQ(date.year, 2024);
  EXPECT_EQ(date.month, 2);
  EXPECT_EQ(date.day, 29);
}

TEST(ClockTest, YearsOutsideMsDosRangeAreClamped) {
  // The whole date moves to the end of the range, so 15 June 1970 becomes 1 January 1980 and does
  // not keep its month and day.
  CalendarDate early = CalendarDateFrom(Local(1970, 6, 15, 0, 0, 0));
  EXPECT_EQ(early.year, 1980);
  EXPECT_EQ(early.month, 1);
  EXPECT_EQ(early.day, 1);
  CalendarDate late = CalendarDateFrom(Local(2200, 6, 15, 0, 0, 0));
  EXPECT_EQ(late.year, 2107);
  EXPECT_EQ(late.month, 12);
  EXPECT_EQ(late.day, 31);
}

TEST(ClockTest, SystemClockAgreesWithLocalTime) {
  PosixClock clock;
  std::time_t before = std::time(nullptr);
  CalendarDate date = clock.GetDate();
  TimeOfDay time = clock.GetTime();
  std::tm local{};
  localtime_r(&before, &local);
  EXPECT_EQ(date.year, local.tm_year + 1900);
  EXPECT_EQ(date.month, local.tm_mon + 1);
  EXPECT_LE(time.hour, 23);
  EXPECT_LE(time.minute, 59);
  EXPECT_LE(time.second, 59);
  EXPECT_LE(time.hundredths, 99);
}

TEST(DosStampTest, PacksAndClamps) {
  // Seconds are stored in steps of two, so 31 becomes 15.
  EXPECT_EQ(DosTimeWord(Local(2000, 1, 1, 13, 45, 31)), 13 * 2048 + 45 * 32 + 15);
  EXPECT_EQ(DosDateWord(Local(2000, 12, 31, 0, 0, 0)), 20 * 512 + 12 * 32 + 31);

  uint16_t time_word = 1;
  uint16_t date_word = 1;
  DosStamp(0, time_word, date_word);  // 1970
  EXPECT_EQ(time_word, 0);
  EXPECT_EQ(date_word, 1 * 32 + 1);

  std::tm noon = Local(1999, 7, 4, 12, 0, 0);
  // Lets mktime find out whether daylight saving time applies; a fixed 0 could shift noon by an
  // hour.
  noon.tm_isdst = -1;
  DosStamp(mktime(&noon), time_word, date_word);
  EXPECT_EQ(time_word, 12 * 2048);
  EXPECT_EQ(date_word, 19 * 512 + 7 * 32 + 4);
}

}  // namespace
}  // namespace tq
