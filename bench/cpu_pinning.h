// One CPU for the busy-CPU rows: the processes of a row are pinned to it,
// every thread of each, beside a process that keeps that CPU busy.
#ifndef TQ_BENCH_CPU_PINNING_H_
#define TQ_BENCH_CPU_PINNING_H_

#include <sched.h>
#include <sys/types.h>

namespace tq::bench {

// The highest-numbered CPU this process may run on (a script run under
// taskset picks it), -1 when the mask cannot be read.
int LastAllowedCpu();
// How many CPUs this process may run on.
int AllowedCpuCount();

// Sets the CPUs of every thread of a process: one CPU, or back to the set
// this process was allowed when it started.  False when a thread could not
// be moved (a thread that ends meanwhile is no failure).
bool PinProcess(pid_t pid, int cpu);
bool UnpinProcess(pid_t pid);

// A process that spins on one CPU until it is stopped: a CPU-bound
// neighbour, as a compiler or a number cruncher is.
class CpuHog {
 public:
  explicit CpuHog(int cpu);
  ~CpuHog();
  CpuHog(const CpuHog&) = delete;
  CpuHog& operator=(const CpuHog&) = delete;
  bool Running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace tq::bench

#endif  // TQ_BENCH_CPU_PINNING_H_
