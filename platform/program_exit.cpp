#include "platform/program_exit.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/ending_files.h"
#include "platform/posix_console.h"

namespace tq {
namespace {

std::atomic<ExitHandler> exit_handler{nullptr};
// Allocations left before the one that is made to fail; 0 = none fails.
std::atomic<int> allocations_before_failure{0};

}  // namespace

void ExitProgram(int16_t status) {
  if (ExitHandler handler = exit_handler.load()) handler(status);
  RemoveEndingFiles();
  RestoreConsoleTerminal();
  std::fflush(nullptr);
  // _exit rather than exit: threads of the LAN device may still run, and
  // static destructors must not pull their objects away under them.
  _exit(static_cast<uint16_t>(status) & 0xFF);
}

void InstallExitHandler(ExitHandler handler) { exit_handler.store(handler); }

void ThrowProgramExit(int16_t status) { throw ProgramExit{status}; }

void* HeapAllocate(size_t size) {
  int left = allocations_before_failure.load();
  while (left > 0) {
    if (allocations_before_failure.compare_exchange_weak(left, left - 1)) {
      if (left == 1) return nullptr;
      break;
    }
  }
  return std::malloc(size == 0 ? 1 : size);
}

void HeapFree(void* block) { std::free(block); }

void FailHeapAllocation(int nth) { allocations_before_failure.store(nth > 0 ? nth : 0); }

const char* GetEnvironmentVariable(const char* name) { return name == nullptr ? nullptr : std::getenv(name); }

}  // namespace tq
