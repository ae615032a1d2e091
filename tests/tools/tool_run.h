// The tools under test as real programs: their paths in this build, and a
// run with its own standard input, output and error, working directory
// and environment, ended within a time.
#ifndef TQ_TESTS_TOOLS_TOOL_RUN_H_
#define TQ_TESTS_TOOLS_TOOL_RUN_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace tq::testing {

// The programs' paths; the tools of tools/ in this source tree.
std::string TqsendPath();
std::string TqcatPath();
std::string TqToMaildirPath();
std::string TqNotifyPath();

struct ToolCall {
  std::vector<std::string> argv;
  std::vector<std::string> environment;  // on top of BaseEnvironment(utf8)
  std::string working_directory;          // empty: the test's own
  std::string input;                      // standard input's bytes
  bool utf8 = true;
};

struct ToolRun {
  int exit_status = -1;  // -1 when it did not end by exit in time
  std::string out, err;
};

// A started tool; its files live in a scratch directory of its own.
class ToolProcess {
 public:
  explicit ToolProcess(const ToolCall& call);
  ~ToolProcess();
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits at most `seconds` for the end (killing it after that).
  ToolRun Finish(double seconds = 60);

 private:
  ScratchDir files_;
  pid_t pid_ = -1;
};

// Runs the tool to its end.
ToolRun RunTool(const ToolCall& call, double seconds = 60);

}  // namespace tq::testing

#endif  // TQ_TESTS_TOOLS_TOOL_RUN_H_
