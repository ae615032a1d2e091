/*
 * Reads the system clocks as single integers and draws random words from the kernel; nothing is
 * kept between calls.
 */
#include "platform/host_clocks.h"

#include <sys/random.h>
#include <sys/types.h>
#include <time.h>

namespace tq {

uint64_t RealTimeMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

uint64_t MonotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

int64_t MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

uint64_t RandomWord() {
  uint64_t word = 0;
  // Zero marks a failed or short read as well as a drawn 0, so each of them draws again.
  while (word == 0) {
    if (getrandom(&word, sizeof word, 0) != static_cast<ssize_t>(sizeof word)) word = 0;
  }
  return word;
}

}  // namespace tq
