// The clock: local time of day and date, asked for separately, as the
// MS-DOS services give them.
#ifndef TQ_PLATFORM_CLOCK_H_
#define TQ_PLATFORM_CLOCK_H_

#include <cstdint>

namespace tq {

struct TimeOfDay {
  uint8_t hour = 0;        // 0-23
  uint8_t minute = 0;      // 0-59
  uint8_t second = 0;      // 0-59
  uint8_t hundredths = 0;  // 0-99
};

struct CalendarDate {
  uint16_t year = 1980;  // 1980-2107
  uint8_t month = 1;     // 1-12
  uint8_t day = 1;       // 1-31
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimeOfDay GetTime() = 0;
  virtual CalendarDate GetDate() = 0;
};

Clock& TheClock();
// Installs a clock (nullptr puts the system clock back).  Not owned.
void InstallClock(Clock* clock);

}  // namespace tq

#endif  // TQ_PLATFORM_CLOCK_H_
