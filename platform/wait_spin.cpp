#include "platform/wait_spin.h"

#include <sched.h>

#include <algorithm>

namespace tq {
namespace {

int AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

}  // namespace

bool WaitSpin::Due(uint64_t now_us) {
  // The process may be moved to one CPU while it runs (taskset), so the
  // CPUs are looked at again now and then, not only once.
  if (cpus_ == 0 || now_us - cpus_seen_us_ >= kCpuLookUs) {
    cpus_ = AllowedCpus();
    cpus_seen_us_ = now_us;
  }
  if (cpus_ <= 1) return false;
  if (skip_ > 0) {
    --skip_;
    return false;
  }
  return true;
}

void WaitSpin::Spun(bool found) {
  if (found) {
    back_off_ = 0;
    return;
  }
  back_off_ = back_off_ == 0 ? kBackOffWaits : std::min(back_off_ * 2, kMostBackOffWaits);
  skip_ = back_off_;
}

}  // namespace tq
