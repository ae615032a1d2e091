// The host's clocks and random source as the LAN's seals, epochs, replay
// windows and fault plans read them: plain words, no allocation.
#ifndef TQ_PLATFORM_HOST_CLOCKS_H_
#define TQ_PLATFORM_HOST_CLOCKS_H_

#include <cstdint>

namespace tq {

// Microseconds of the real-time clock (a seal's counters start from it).
uint64_t RealTimeMicroseconds();
// The monotonic clock, in microseconds and in nanoseconds.
uint64_t MonotonicMicroseconds();
int64_t MonotonicNanoseconds();
// A random 64-bit word, never 0 (epochs and nonces).
uint64_t RandomWord();

}  // namespace tq

#endif  // TQ_PLATFORM_HOST_CLOCKS_H_
