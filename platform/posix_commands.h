// The POSIX command interpreter.  "DEL pattern>NUL" is carried out here
// (del_command.h); every other line is run as system() runs it: by
// /bin/sh -c, the calling thread waiting for it with SIGINT and SIGQUIT
// ignored, the command getting their default actions.  The console gives
// the terminal its normal mode for the time the command runs.
#ifndef TQ_PLATFORM_POSIX_COMMANDS_H_
#define TQ_PLATFORM_POSIX_COMMANDS_H_

#include "platform/commands.h"

namespace tq {

class PosixCommandInterpreter : public CommandInterpreter {
 public:
  // The command's exit status; 128 + the signal's number when a signal
  // ended it; -1 when it could not be run.  The internal DEL gives 0.
  int16_t Run(const char* command_line) override;
};

PosixCommandInterpreter& ThePosixCommandInterpreter();

}  // namespace tq

#endif  // TQ_PLATFORM_POSIX_COMMANDS_H_
