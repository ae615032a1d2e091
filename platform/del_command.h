// The one internal command the program runs: "DEL pattern>NUL" (the ">NUL"
// may be left out; the keyword is taken without regard to case).  It
// deletes the ordinary files of the current directory whose names match
// the pattern with DOS wildcards, without regard to case, as the MS-DOS
// command does: read-only and hidden files, directories and names that are
// not 8.3 stay.  A pattern that names another directory is not taken as
// the internal command.
#ifndef TQ_PLATFORM_DEL_COMMAND_H_
#define TQ_PLATFORM_DEL_COMMAND_H_

#include <array>
#include <cstddef>

#include "platform/files.h"

namespace tq {

constexpr size_t kMaxDelPattern = 128;
using DelPattern = std::array<char, kMaxDelPattern>;

// True when the line is the internal DEL command; its pattern goes to
// pattern.
bool ParseDelCommand(const char* line, DelPattern& pattern);

// Deletes what the pattern matches in directory (the program's form of a
// path; empty for the current directory).  Returns the number of files
// deleted.
int DeleteMatchingFiles(FileSystem& files, const char* directory, const char* pattern);

}  // namespace tq

#endif  // TQ_PLATFORM_DEL_COMMAND_H_
