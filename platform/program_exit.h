// The end of the program with an exit status, heap allocation, and the
// environment.
//
// ExitProgram ends the process with the status's low 8 bits (so -1 is 255,
// MS-DOS's errorlevel), after the console has put the terminal back into its
// normal mode.  Tests install a handler that throws ProgramExit instead.
#ifndef TQ_PLATFORM_PROGRAM_EXIT_H_
#define TQ_PLATFORM_PROGRAM_EXIT_H_

#include <cstddef>
#include <cstdint>

namespace tq {

struct ProgramExit {
  int16_t status;
};

[[noreturn]] void ExitProgram(int16_t status);

// A handler that does not return (it throws or exits); nullptr restores the
// process exit.
using ExitHandler = void (*)(int16_t status);
void InstallExitHandler(ExitHandler handler);
// The handler tests use: throws ProgramExit{status}.
[[noreturn]] void ThrowProgramExit(int16_t status);

// Heap blocks.  nullptr when the memory cannot be had.  A test can make the
// n-th allocation from now fail (1 = the next one; 0 = none fails).
void* HeapAllocate(size_t size);
void HeapFree(void* block);
void FailHeapAllocation(int nth);

// The value of an environment variable, nullptr when unset.
const char* GetEnvironmentVariable(const char* name);

}  // namespace tq

#endif  // TQ_PLATFORM_PROGRAM_EXIT_H_
