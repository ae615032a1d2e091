// Files a program holds while it lives, so that another program can tell a
// file left over by one that ended (killed, or its machine cut off) from one
// still in use.
//
// A held file carries a lock of the program's (an open file description
// lock on the whole file, which the system drops when the last descriptor
// of it closes, so also when the process is killed); the program keeps a
// descriptor of its own for it until it deletes or renames the file.  The
// lock is taken before the name can be seen: the file is made under a
// shared lock on its directory, which a program clearing leftovers takes
// exclusively.  So a file without its lock is one whose holder has ended,
// never one of a live program (of this user or another, in the same
// directory or not).  A directory's lock that someone else keeps for good
// (any user who may read the directory can flock it) is waited for a second
// at most: a file is then made without it, and no leftover is removed.
//
// Host paths; the POSIX file system uses these for FileSystem::CreateHeld
// and FileSystem::RemoveLeftover.
#ifndef TQ_PLATFORM_HELD_FILES_H_
#define TQ_PLATFORM_HELD_FILES_H_

#include <sys/types.h>

#include <cstddef>

namespace tq {

// At most this many files are held at a time (a pager's copy or an
// outgoing mail, and a kept mail's work file).
constexpr size_t kHeldFileSlots = 8;

// Creates the file exclusively (never through a link), open read and write,
// and holds it.  The descriptor, or -1 (errno EEXIST when the name is
// taken).
int CreateHeldFile(const char* host_path, mode_t mode);
// The program is done with the file of that name (it deleted or renamed
// it): it lets go of its lock.
void ReleaseHeldFile(const char* host_path);
// Removes the file when it is a plain file of this user that nobody holds;
// true when it did.  A file held by a live program, anything that is not a
// plain file, and a file of another user stay.
bool RemoveLeftoverFile(const char* host_path);
// How many files the process holds (for tests).
size_t HeldFileCount();

}  // namespace tq

#endif  // TQ_PLATFORM_HELD_FILES_H_
