// Starting child programs for the harness: what is shared by the programs
// under a pseudo-terminal and the station daemons.  Internal to the harness.
#ifndef TQ_TESTS_HARNESS_PROCESS_H_
#define TQ_TESTS_HARNESS_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace tq::harness {

// The environment a child starts from: PATH, HOME and TMPDIR of the test
// process, TERM=vt100, and LANG and LC_ALL set to C or C.UTF-8.
std::vector<std::string> BaseEnvironment(bool utf8);
// Applies "NAME=value" entries (add or replace) and bare "NAME" entries
// (remove) to an environment.
std::vector<std::string> MergeEnvironment(std::vector<std::string> base, const std::vector<std::string>& changes);
// The value of NAME in an environment, empty when it is not there.
std::string EnvironmentValue(const std::vector<std::string>& environment, const std::string& name);

// Everything a child needs, prepared before fork so that the child only
// makes system calls.
class ChildPlan {
 public:
  ChildPlan(std::vector<std::string> argv, std::vector<std::string> environment, std::string working_directory,
            int death_signal);
  // A socket handed over (tests/support/held_port.h) becomes descriptor 3
  // of the program; -1, the default, passes none.
  void PassSocket(int fd) { passed_ = fd; }
  // In the child: dies with the parent (Linux), resets signals, changes
  // directory, closes every descriptor above 2 but the one passed and
  // executes the program.
  // On failure it writes a line to descriptor 2 and exits with 127.
  [[noreturn]] void Exec() const;

 private:
  std::string path_;
  std::vector<std::string> argv_;
  std::vector<std::string> environment_;
  std::string working_directory_;
  int death_signal_;
  int passed_ = -1;
  pid_t parent_;
  std::vector<char*> argv_pointers_;
  std::vector<char*> environment_pointers_;
  std::string exec_failure_message_;
  std::string chdir_failure_message_;
};

// Waits for the child to end, at most timeout_ms; true when it was reaped.
bool WaitForChild(pid_t pid, int timeout_ms, int* status);

}  // namespace tq::harness

#endif  // TQ_TESTS_HARNESS_PROCESS_H_
