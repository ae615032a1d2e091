/*
 * Runs a program under test with its input, output and errors in files of a scratch directory. The
 * constructor writes the input and starts the child through a shell, Finish reaps it and reads
 * both results back, and the destructor reaps a child that was not finished. RunTool does it all
 * in one call.
 */
#include "tests/tools/tool_run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "tests/support/child_process.h"
#include "tests/support/whole_files.h"

namespace tq::testing {

std::string TqsendPath() { return TQSEND_TOOL; }
std::string TqcatPath() { return TQCAT_TOOL; }
std::string TqToMaildirPath() { return TQ_TO_MAILDIR_TOOL; }
std::string TqNotifyPath() { return TQ_SOURCE_DIR "/tools/tq-notify"; }

ToolProcess::ToolProcess(const ToolCall& call) {
  WriteWholeFile(files_ / "in", call.input);
  // Standard error apart from standard output: the shell puts it in a file
  // of its own before it becomes the tool.
  std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" 2>\"$TQ_TOOL_ERR\"", "sh"};
  // The literal sh fills $0, so these words become "$@" unchanged. exec keeps the process, so a
  // signal sent to pid() reaches the tool.
  argv.insert(argv.end(), call.argv.begin(), call.argv.end());
  std::vector<std::string> environment = MergeEnvironment(BaseEnvironment(call.utf8), call.environment);
  environment.push_back("TQ_TOOL_ERR=" + (files_ / "err"));
  ChildPlan plan(argv, environment, call.working_directory, SIGKILL);
  const int in = open((files_ / "in").c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open((files_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  plan.InputFrom(in);
  plan.OutputTo(out);
  pid_ = StartChild(plan);
  close(in);
  close(out);
}

ToolProcess::~ToolProcess() {
  if (pid_ > 0) ReapChild(pid_, 0);
}

ToolRun ToolProcess::Finish(double seconds) {
  ToolRun run;
  if (pid_ > 0) run.exit_status = ReapChild(pid_, seconds);
  // Forgets the reaped child, so that the destructor or a second Finish does not act on its old
  // pid.
  pid_ = -1;
  run.out = ReadWholeFile(files_ / "out");
  run.err = ReadWholeFile(files_ / "err");
  return run;
}

ToolRun RunTool(const ToolCall& call, double seconds) {
  ToolProcess process(call);
  return process.Finish(seconds);
}

}  // namespace tq::testing
