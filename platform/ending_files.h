// The program's own temporary files, removed when the program is ended by a
// signal it can catch (the break key's SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGPIPE) or by ExitProgram.
//
// A fixed table of host paths, filled and emptied by the program's thread
// (through FileSystem::RemoveAtEnding / ForgetAtEnding of the POSIX file
// system) and read by the signal handler, which only calls stat() and
// unlink(): nothing is allocated, locked or buffered there.  A relative name
// is made absolute when it is registered, so it names the same file
// whatever happens to the current directory later.
#ifndef TQ_PLATFORM_ENDING_FILES_H_
#define TQ_PLATFORM_ENDING_FILES_H_

#include <cstddef>

namespace tq {

// At most this many files are named at a time (the program has at most a
// work file, an outgoing mail or a pager's copy, and a kept mail's work
// file at once).
constexpr size_t kEndingFileSlots = 6;

// False when the table is full or the path cannot be named (too long, no
// current directory).  Installs the ending-signal handlers on first use.
bool RegisterEndingFile(const char* host_path, bool only_when_empty);
// Takes a path back (every entry of that path).
void ForgetEndingFile(const char* host_path);
// Removes what the table names and empties it; async-signal-safe.
void RemoveEndingFiles();
// How many entries the table holds (for tests).
size_t EndingFileCount();

// Handlers for SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE (a signal that
// is ignored stays ignored): they remove the ending files, give the
// terminal back its normal mode and end the process by the signal's default
// action.  Installed once; later calls do nothing.
void InstallEndingSignalHandlers();

}  // namespace tq

#endif  // TQ_PLATFORM_ENDING_FILES_H_
