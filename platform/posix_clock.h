// The system clock in local time.
#ifndef TQ_PLATFORM_POSIX_CLOCK_H_
#define TQ_PLATFORM_POSIX_CLOCK_H_

#include <ctime>

#include "platform/clock.h"

namespace tq {

class PosixClock : public Clock {
 public:
  TimeOfDay GetTime() override;
  CalendarDate GetDate() override;
};

// The fields of a broken-down local time, kept to what MS-DOS can hold:
// a leap second reads as 59, years outside 1980-2107 as the nearest end.
TimeOfDay TimeOfDayFrom(const std::tm& local, long nanoseconds);
CalendarDate CalendarDateFrom(const std::tm& local);

PosixClock& ThePosixClock();

}  // namespace tq

#endif  // TQ_PLATFORM_POSIX_CLOCK_H_
