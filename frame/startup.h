// The program's entry and orderly end: banner, command line, driver check,
// customization file, own machine, menu loop, mail management file.
#ifndef TQ_FRAME_STARTUP_H_
#define TQ_FRAME_STARTUP_H_

#include <cstdint>

namespace tq {

void ParseCommandLine(int argc, char** argv);
void FindOwnMachine(const char* station_name);
// The whole run; returns the exit status of a normal end.
int16_t RunProgram(int argc, char** argv);

}  // namespace tq

#endif  // TQ_FRAME_STARTUP_H_
