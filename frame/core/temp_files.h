// Temporary files in the current directory, from templates such as
// "EDXXXXXX": created exclusively, never through a planted link.
#ifndef TQ_FRAME_CORE_TEMP_FILES_H_
#define TQ_FRAME_CORE_TEMP_FILES_H_

#include <array>
#include <cstdint>

#include "platform/files.h"

namespace tq {

constexpr size_t kTempNameSize = 10;

// The six characters that replace a template's X spell a candidate's number
// in base 36; names are tried from candidate 0 on every call, so a name
// freed by its caller is used again, and a directory full of left-over
// files or one that takes no new file gives up after this many.  A keep's
// work files in the mailbox are named the same way.
constexpr size_t kTempVariedLength = 6;
constexpr uint32_t kTempCandidates = 1000;
// Writes the six characters of candidate to varied.
void SpellTempCandidate(uint32_t candidate, char* varied);
// True when the six characters at varied spell one of the candidates.
bool IsTempCandidate(const char* varied);
using TempName = std::array<char, kTempNameSize>;

extern TempName TempFileName;
extern FileHandle TempStream;

// Returns the new name (the routine's own buffer, overwritten by the next
// call); the file is open read and write in TempStream.  Ends the program
// when no file can be made.
//
// The file is named to the file system for removal should the program be
// ended by a signal or ExitProgram (FileSystem::RemoveAtEnding) until
// DeleteTempFile removes it or the caller takes it back.
const char* CreateTempFile(const char* name_template);

// The same for a file only the program uses (the outgoing mail, the
// pager's copy): held while the program lives (FileSystem::CreateHeld), so
// that one left by a program that was killed is known for a leftover.  A
// name such a leftover takes is cleared and used.
const char* CreateHeldTempFile(const char* name_template);
// Removes from the current directory the files that CreateHeldTempFile
// made from the template for programs that have ended; those of live
// programs stay.
void ClearLeftoverTempFiles(const char* name_template);

// Takes the file back from the removal at an end, then deletes it.
void DeleteTempFile(const char* name);

// True when CreateTempFile can give the name from the template: its two
// letters and six characters of the ones that replace the X, nothing more,
// that spell one of the candidates it tries.
bool TemplateCanGive(const char* name_template, const char* name);

}  // namespace tq

#endif  // TQ_FRAME_CORE_TEMP_FILES_H_
