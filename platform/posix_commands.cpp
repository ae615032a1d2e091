#include "platform/posix_commands.h"

#include <sys/wait.h>

#include <cstdlib>

#include "platform/console.h"

namespace tq {

int16_t PosixCommandInterpreter::Run(const char* command_line) {
  if (command_line == nullptr) return -1;
  TheConsole().SuspendForCommand();
  int status = std::system(command_line);
  TheConsole().ResumeAfterCommand();
  if (status == -1) return -1;
  if (WIFEXITED(status)) return static_cast<int16_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return static_cast<int16_t>(128 + WTERMSIG(status));
  return -1;
}

PosixCommandInterpreter& ThePosixCommandInterpreter() {
  static PosixCommandInterpreter* instance = new PosixCommandInterpreter();
  return *instance;
}

}  // namespace tq
