// A clock for tests that reads whatever the test set.
#ifndef TQ_TESTS_SUPPORT_FAKE_CLOCK_H_
#define TQ_TESTS_SUPPORT_FAKE_CLOCK_H_

#include "platform/clock.h"

namespace tq::testing {

class FakeClock : public Clock {
 public:
  FakeClock() { InstallClock(this); }
  ~FakeClock() override { InstallClock(nullptr); }
  void Set(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second) {
    date = {year, month, day};
    time = {hour, minute, second, 0};
  }
  TimeOfDay GetTime() override { return time; }
  CalendarDate GetDate() override { return date; }
  TimeOfDay time;
  CalendarDate date;
};

}  // namespace tq::testing

#endif  // TQ_TESTS_SUPPORT_FAKE_CLOCK_H_
