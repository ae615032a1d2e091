// The resident memory of the programs: where a process's resident pages
// lie (/proc/PID/smaps) and which shared objects it has mapped.
#ifndef TQ_BENCH_RESIDENT_MEMORY_H_
#define TQ_BENCH_RESIDENT_MEMORY_H_

#include <sys/types.h>

#include <string>

namespace tq::bench {

// The resident KiB of a process by where they lie: each mapped file by its
// name, "[heap]", "[stack]", and "anon" for the other anonymous mappings
// (thread stacks, malloc's arenas, large blocks), the largest first, as
// "libc.so.6 1234, [heap] 456, ..."; "" when unreadable.
std::string ResidentByMapping(pid_t pid);

// The shared objects the process has mapped (file names), and whether the
// MAC's SHA-256 comes from a mapped libcrypto or from the executable itself
// (linked in from the static libcrypto).
std::string MappedLibraries(pid_t pid);

}  // namespace tq::bench

#endif  // TQ_BENCH_RESIDENT_MEMORY_H_
