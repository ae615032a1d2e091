// While alive, ExitProgram throws ProgramExit instead of ending the process.
#ifndef TQ_TESTS_SUPPORT_PROGRAM_EXIT_GUARD_H_
#define TQ_TESTS_SUPPORT_PROGRAM_EXIT_GUARD_H_

#include "platform/program_exit.h"

namespace tq::testing {

class ProgramExitGuard {
 public:
  ProgramExitGuard() { InstallExitHandler(&ThrowProgramExit); }
  ~ProgramExitGuard() { InstallExitHandler(nullptr); }
};

}  // namespace tq::testing

#endif  // TQ_TESTS_SUPPORT_PROGRAM_EXIT_GUARD_H_
