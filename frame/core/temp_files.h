// Temporary files in the current directory, from templates such as
// "EDXXXXXX": created exclusively, never through a planted link.
#ifndef TQ_FRAME_CORE_TEMP_FILES_H_
#define TQ_FRAME_CORE_TEMP_FILES_H_

#include <array>

#include "platform/files.h"

namespace tq {

constexpr size_t kTempNameSize = 10;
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
