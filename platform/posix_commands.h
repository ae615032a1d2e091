// The POSIX command interpreter: command lines go to /bin/sh -c.
#ifndef TQ_PLATFORM_POSIX_COMMANDS_H_
#define TQ_PLATFORM_POSIX_COMMANDS_H_

#include "platform/commands.h"

namespace tq {

class PosixCommandInterpreter : public CommandInterpreter {
 public:
  int16_t Run(const char* command_line) override;
};

PosixCommandInterpreter& ThePosixCommandInterpreter();

}  // namespace tq

#endif  // TQ_PLATFORM_POSIX_COMMANDS_H_
