// The resident memory of the programs: where a process's resident pages
// lie (/proc/PID/smaps), which shared objects it has mapped, and tqpost's
// peak over a sealed upload driven through its screens.
#ifndef TQ_BENCH_RESIDENT_MEMORY_H_
#define TQ_BENCH_RESIDENT_MEMORY_H_

#include <sys/types.h>

#include <cstddef>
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

// What one tqpost run gave.
struct ProgramMemory {
  long peak_kib = -1;      // VmHWM after the upload
  bool delivered = false;  // the closing message of a delivery was shown
  std::string mapped;      // MappedLibraries
  std::string resident;    // ResidentByMapping at the end of the upload
};

// Where tqpost runs: its station and the recipient's (the TQPOST.CFG
// machines 1 and 2) and its daemon's device.
struct ProgramSetting {
  std::string tqpost;  // absolute path
  std::string home;    // a directory to make, tqpost's working directory
  std::string own_name, own_mailbox;
  std::string other_name, other_mailbox;
  std::string device;
  std::string locale = "C";  // LANG and LC_ALL: in a UTF-8 one the console converts
};

// Starts tqpost on a pseudo-terminal with a document of `document_size`
// bytes and machine 2 as the recipient on its command line, sends it from
// the menu (on a LAN with a key the program seals every datagram itself,
// and the recipient's station takes only sealed ones), and reads its peak
// resident memory before it quits.
ProgramMemory TqpostSealedUpload(const ProgramSetting& setting, size_t document_size);

}  // namespace tq::bench

#endif  // TQ_BENCH_RESIDENT_MEMORY_H_
