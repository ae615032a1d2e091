/*
 * Reads the real-time clock, breaks it down into local time and narrows the fields to MS-DOS
 * ranges. Both getters go through LocalNow and then a conversion that depends on its arguments
 * alone.
 */
#include "platform/posix_clock.h"

#include <time.h>

namespace tq {
namespace {

std::tm LocalNow(long& nanoseconds) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  nanoseconds = now.tv_nsec;
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  return local;
}

}  // namespace

TimeOfDay TimeOfDayFrom(const std::tm& local, long nanoseconds) {
  TimeOfDay time;
  time.hour = static_cast<uint8_t>(local.tm_hour);
  time.minute = static_cast<uint8_t>(local.tm_min);
  time.second = static_cast<uint8_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
  // A hundredth is 10,000,000 ns, so 987,654,321 ns gives 98; the clamp below keeps odd input
  // within 0-99.
  long hundredths = nanoseconds / 10000000;
  time.hundredths = static_cast<uint8_t>(hundredths < 0 ? 0 : hundredths > 99 ? 99 : hundredths);
  return time;
}

CalendarDate CalendarDateFrom(const std::tm& local) {
  int year = local.tm_year + 1900;
  // Outside the range the whole date is replaced, not just the year: 5 March 1975 becomes 1
  // January 1980.
  if (year < 1980) return CalendarDate{1980, 1, 1};
  if (year > 2107) return CalendarDate{2107, 12, 31};
  return CalendarDate{static_cast<uint16_t>(year), static_cast<uint8_t>(local.tm_mon + 1),
                      static_cast<uint8_t>(local.tm_mday)};
}

// Time and date are two separate readings of the clock, as the MS-DOS
// services give them.
TimeOfDay PosixClock::GetTime() {
  long nanoseconds = 0;
  std::tm local = LocalNow(nanoseconds);
  return TimeOfDayFrom(local, nanoseconds);
}

CalendarDate PosixClock::GetDate() {
  long nanoseconds = 0;
  std::tm local = LocalNow(nanoseconds);
  return CalendarDateFrom(local);
}

PosixClock& ThePosixClock() {
  // Never deleted, so the reference stays valid while the process ends.
  static PosixClock* instance = new PosixClock();
  return *instance;
}

}  // namespace tq
