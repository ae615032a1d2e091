// The station's steady tick, on which it keeps its epochs, its log, its
// hooks and its staging.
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

}  // namespace tq::station

#endif  // TQ_TQNETD_TICK_H_
