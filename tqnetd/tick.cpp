#include "tqnetd/tick.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tq::station {

Tick::~Tick() {
  if (fd_ >= 0) close(fd_);
}

bool Tick::Open(uint32_t milliseconds, std::string& error) {
  fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd_ < 0) {
    error = std::string("cannot make the tick timer: ") + std::strerror(errno);
    return false;
  }
  itimerspec period{};
  period.it_interval.tv_sec = milliseconds / 1000;
  period.it_interval.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // The first expiry comes after one full period; a zero value would leave the timer disarmed.
  period.it_value = period.it_interval;
  if (timerfd_settime(fd_, 0, &period, nullptr) != 0) {
    error = std::string("cannot start the tick timer: ") + std::strerror(errno);
    return false;
  }
  return true;
}

uint64_t Tick::Take() {
  uint64_t expirations = 0;
  if (read(fd_, &expirations, sizeof expirations) != sizeof expirations) return 0;
  return expirations;
}

}  // namespace tq::station
