// The machines of TQPOST.CFG for a tool beside tqpost: the file read as
// tqpost reads it (found in the current directory or along PATH), and a
// machine's name.
#ifndef TQ_TOOLS_READING_MACHINE_NAMES_H_
#define TQ_TOOLS_READING_MACHINE_NAMES_H_

#include <cstdint>
#include <string>

namespace tq {

// ReadCustomizationFile for a tool that decides itself what a missing or
// incomplete file means: false where tqpost would have ended (the file's
// messages are written to the console all the same).  The tools run with
// ThrowProgramExit installed, which this relies on.
bool ReadMachineTable();

// The machine's name as its entry holds it (at most 8 bytes of Shift-JIS),
// "" when the number is not a defined machine.
std::string MachineNameOf(int16_t machine_no);

}  // namespace tq

#endif  // TQ_TOOLS_READING_MACHINE_NAMES_H_
