// Temporary files in the current directory, from templates such as
// "EDXXXXXX": created exclusively, never through a planted link.
#ifndef TQ_COMPOSE_TEMP_FILES_H_
#define TQ_COMPOSE_TEMP_FILES_H_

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
const char* CreateTempFile(const char* name_template);

}  // namespace tq

#endif  // TQ_COMPOSE_TEMP_FILES_H_
