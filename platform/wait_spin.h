// Whether a wait looks for its event a little while before it sleeps, and
// for how long: the LAN device's wait for a reply, and the station
// daemon's loop after it served a peer's datagram.
//
// An event that comes while its process sleeps costs a wake-up on both
// sides: the sender pays for waking the receiver (on a virtual machine a
// hypervisor's interrupt between CPUs), and the receiver for falling asleep
// and coming back.  On loopback, where a block's round trip is a few tens
// of microseconds, looking for the next event without sleeping for up to
// kSpinUs costs less than the two wake-ups it saves, and the event is taken
// sooner.  Elsewhere a spin costs its whole length in CPU, so it is made
// only while it pays:
//   - never while the process may run on one CPU alone: there the spin
//     would keep the CPU from the very process that is to answer;
//   - after a spin that found nothing, none for the next kBackOffWaits
//     waits, doubled with every further such spin in a row up to
//     kMostBackOffWaits: a LAN whose round trip is longer than the spin,
//     or a machine too busy to answer within it, costs one spin in
//     thousands of waits.
#ifndef TQ_PLATFORM_WAIT_SPIN_H_
#define TQ_PLATFORM_WAIT_SPIN_H_

#include <cstdint>

namespace tq {

class WaitSpin {
 public:
  static constexpr uint64_t kSpinUs = 30;
  static constexpr uint32_t kBackOffWaits = 64;
  static constexpr uint32_t kMostBackOffWaits = 4096;
  // How often the CPUs the process may use are looked at again.
  static constexpr uint64_t kCpuLookUs = 100000;

  // Whether this wait spins (one wait: the call is counted).
  bool Due(uint64_t now_us);
  // How the spin ended: with an event (it paid) or with none.
  void Spun(bool found);

  // For tests: the CPUs the process may use, as the policy saw them last.
  void SetCpusForTest(int cpus, uint64_t now_us) {
    cpus_ = cpus;
    cpus_seen_us_ = now_us;
  }

 private:
  int cpus_ = 0;  // 0: not looked at yet
  uint64_t cpus_seen_us_ = 0;
  uint32_t skip_ = 0;      // waits left without a spin
  uint32_t back_off_ = 0;  // the skip after the next spin that finds nothing
};

}  // namespace tq

#endif  // TQ_PLATFORM_WAIT_SPIN_H_
