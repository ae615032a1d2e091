#include "bench/cpu_pinning.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "bench/bench_support.h"

namespace tq::bench {
namespace {

// The mask of this process as it started: what an unpinned process gets
// back.
const cpu_set_t& StartMask() {
  static const cpu_set_t mask = [] {
    cpu_set_t m;
    CPU_ZERO(&m);
    if (sched_getaffinity(0, sizeof m, &m) != 0) CPU_ZERO(&m);
    return m;
  }();
  return mask;
}

bool SetEveryThread(pid_t pid, const cpu_set_t& mask) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return false;
  bool all = true;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    pid_t tid = pid_t(std::atoi(e->d_name));
    if (sched_setaffinity(tid, sizeof mask, &mask) != 0 && errno != ESRCH) all = false;
  }
  closedir(dir);
  return all;
}

}  // namespace

int LastAllowedCpu() {
  const cpu_set_t& mask = StartMask();
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
    if (CPU_ISSET(cpu, &mask)) return cpu;
  }
  return -1;
}

int AllowedCpuCount() { return CPU_COUNT(&StartMask()); }

bool PinProcess(pid_t pid, int cpu) {
  StartMask();  // read before anything is pinned
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return pid > 0 && SetEveryThread(pid, one);
}

bool UnpinProcess(pid_t pid) { return pid > 0 && SetEveryThread(pid, StartMask()); }

CpuHog::CpuHog(int cpu) {
  StartMask();
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ != 0) return;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(1);
  // An atomic add a round: a loop without one may be taken away.
  std::atomic<unsigned> spins{0};
  for (;;) spins.fetch_add(1, std::memory_order_relaxed);
}

CpuHog::~CpuHog() {
  if (pid_ > 0) Stop(pid_);
}

}  // namespace tq::bench
