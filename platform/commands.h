// The command interpreter: runs a command line as the standard library's
// system() would, the editor and the pager among them.
//
// The internal command "DEL pattern>NUL" is carried out by the platform
// itself, as the deletion of the files of the current directory whose names
// match the pattern without regard to case; no shell is involved.  Every
// other line goes to /bin/sh.  The terminal is in its normal mode while the
// command runs and back in the program's mode afterwards.
#ifndef TQ_PLATFORM_COMMANDS_H_
#define TQ_PLATFORM_COMMANDS_H_

#include <cstdint>

namespace tq {

class CommandInterpreter {
 public:
  virtual ~CommandInterpreter() = default;
  // The command's exit status, -1 when it could not be run.
  virtual int16_t Run(const char* command_line) = 0;
};

CommandInterpreter& TheCommandInterpreter();
// Installs an interpreter (nullptr puts the POSIX one back).  Not owned.
void InstallCommandInterpreter(CommandInterpreter* interpreter);

}  // namespace tq

#endif  // TQ_PLATFORM_COMMANDS_H_
