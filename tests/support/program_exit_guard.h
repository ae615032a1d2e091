// While alive, ExitProgram throws ProgramExit instead of ending the process;
// ExitStatusOf runs a step that must end the program under such a guard.
#ifndef TQ_TESTS_SUPPORT_PROGRAM_EXIT_GUARD_H_
#define TQ_TESTS_SUPPORT_PROGRAM_EXIT_GUARD_H_

#include <gtest/gtest.h>

#include "platform/program_exit.h"

namespace tq::testing {

class ProgramExitGuard {
 public:
  ProgramExitGuard() { InstallExitHandler(&ThrowProgramExit); }
  ~ProgramExitGuard() { InstallExitHandler(nullptr); }
};

// The status the step ended the program with; a failure of the test (and 0)
// when it returned instead.
template <typename Step>
int ExitStatusOf(Step step) {
  try {
    step();
  } catch (const ProgramExit& exit) {
    return exit.status;
  }
  ADD_FAILURE() << "the program did not end";
  return 0;
}

}  // namespace tq::testing

#endif  // TQ_TESTS_SUPPORT_PROGRAM_EXIT_GUARD_H_
