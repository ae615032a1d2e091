// The tests' one way to start a program: the programs under a
// pseudo-terminal, the station daemons, the commands the tests run.  Forks
// that run test code rather than a program (a check as another user, a
// terminal's mode) fork by themselves.
#ifndef TQ_TESTS_SUPPORT_CHILD_PROCESS_H_
#define TQ_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace tq::testing {

// The program `name` found along this process's PATH; empty when there is
// none.
std::string FindOnPath(const std::string& name);

// The environment a child starts from: PATH, HOME and TMPDIR of the test
// process, TERM=vt100, and LANG and LC_ALL set to C or C.UTF-8.
std::vector<std::string> BaseEnvironment(bool utf8);
// The test process's own environment.
std::vector<std::string> InheritedEnvironment();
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
  // Descriptors that become standard input, and standard output and error;
  // -1, the default, keeps the test's own.
  void InputFrom(int fd) { input_ = fd; }
  void OutputTo(int fd) { output_ = fd; }
  // A network namespace (a descriptor of /proc/.../ns/net or of a name of
  // `ip netns`) the child enters first; -1, the default, enters none.
  void EnterNetworkNamespace(int fd) { netns_ = fd; }
  // The child leads a process group of its own (killed as -pid).
  void OwnProcessGroup() { own_group_ = true; }
  // In the child: dies with the parent (Linux), enters the namespace,
  // leads its group, resets signals, changes directory, sets up its
  // standard descriptors, closes every descriptor above 2 but the one
  // passed and executes the program.  126 when the namespace cannot be
  // entered.
  // On failure it writes a line to descriptor 2 and exits with 127.
  [[noreturn]] void Exec() const;

 private:
  std::string path_;
  std::vector<std::string> argv_;
  std::vector<std::string> environment_;
  std::string working_directory_;
  int death_signal_;
  int passed_ = -1;
  int input_ = -1;
  int output_ = -1;
  int netns_ = -1;
  bool own_group_ = false;
  pid_t parent_;
  std::vector<char*> argv_pointers_;
  std::vector<char*> environment_pointers_;
  std::string exec_failure_message_;
  std::string chdir_failure_message_;
};

// Forks and executes the plan in the child; the child's pid, or -1 with
// errno set.  The caller closes the descriptors it handed over.
pid_t StartChild(const ChildPlan& plan);

// Waits for the child to end, at most timeout_ms; true when it was reaped.
bool WaitForChild(pid_t pid, int timeout_ms, int* status);
// Its exit status once it has ended within `seconds`, else -1 (also when a
// signal ended it); one that has not ended is killed (SIGKILL) and reaped
// when kill_after is set.
int ReapChild(pid_t pid, double seconds, bool kill_after = true);

}  // namespace tq::testing

#endif  // TQ_TESTS_SUPPORT_CHILD_PROCESS_H_
