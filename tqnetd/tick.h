// The steady tick that counts every client's TickCounter down.
#ifndef TQ_TQNETD_TICK_H_
#define TQ_TQNETD_TICK_H_

#include <cstdint>
#include <string>

namespace tq::station {

class Tick {
 public:
  Tick() = default;
  ~Tick();
  Tick(const Tick&) = delete;
  Tick& operator=(const Tick&) = delete;

  bool Open(uint32_t milliseconds, std::string& error);
  int fd() const { return fd_; }
  // The ticks that have passed since the last call (0 when none).
  uint64_t Take();

 private:
  int fd_ = -1;
};

// Counts a 16-bit counter down by up to `ticks`, never below 0.  The
// counter is shared with a client that may store into it at any moment; a
// value stored meanwhile is not overwritten.
void CountDown(uint16_t* counter, uint64_t ticks);

}  // namespace tq::station

#endif  // TQ_TQNETD_TICK_H_
