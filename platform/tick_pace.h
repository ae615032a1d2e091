// The TickCounter as the POSIX LAN device counts it: down by one at every
// tick of the station's pace (the period its daemon names at the hello)
// while it is above 0, never below 0.
//
// The device counts it itself, in the program's own thread, so that a wait
// ends on time whether its daemon still runs or not: at every entry into
// the device (a command, a wait) it counts the ticks that passed since it
// last looked.  The program writes the counter only to start a wait, just
// before it waits, so a value that differs from the one the device left
// was written now: the ticks before it do not count against it.  The ticks
// fall on fixed boundaries, one period apart, as a free-running timer's
// would.
#ifndef TQ_PLATFORM_TICK_PACE_H_
#define TQ_PLATFORM_TICK_PACE_H_

#include <cstdint>

#include "wire/device_frames.h"  // kDefaultTickMs

namespace tq {

class TickPace {
 public:
  // Counts `counter` from now on, at a tick every period_ms (0 is taken as 1).
  void Start(uint16_t* counter, uint32_t period_ms, uint64_t now_us);
  // A new pace from now on (a daemon that started anew); the counter keeps
  // its value.
  void SetPeriod(uint32_t period_ms, uint64_t now_us);
  bool counting() const { return counter_ != nullptr; }
  // Counts the ticks that passed up to now_us.
  void Count(uint64_t now_us);
  // Milliseconds from now_us (rounded up) until the counter reaches 0, or,
  // when it stands at 0 already, until the next tick; the period when
  // nothing is counted.
  int MsUntilDue(uint64_t now_us) const;

 private:
  uint16_t Load() const;
  uint64_t TicksAt(uint64_t now_us) const { return (now_us - origin_us_) / period_us_; }

  uint16_t* counter_ = nullptr;
  uint64_t origin_us_ = 0;
  uint64_t period_us_ = uint64_t{tqnet::kDefaultTickMs} * 1000;
  uint64_t counted_ = 0;  // ticks since the origin counted so far
  uint16_t left_ = 0;     // the value the device left in the counter
};

}  // namespace tq

#endif  // TQ_PLATFORM_TICK_PACE_H_
