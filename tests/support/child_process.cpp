/*
 * Prepares environments and argument lists for child programs, starts the programs and collects
 * their exit status. A ChildPlan does its allocating and path searching in the constructor, in the
 * parent; StartChild then forks, and Exec uses the finished plan in the child until execve
 * replaces the process. WaitForChild polls with a deadline, and ReapChild builds on it to kill a
 * child that overstays.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sched.h>
#endif
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "tests/support/held_port.h"

extern char** environ;

namespace tq::testing {
namespace {

std::string SearchPath(const std::string& name, const std::string& search_path) {
  std::stringstream dirs(search_path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty entry in the search path stands for the current directory, so "/bin::/usr/bin" also
    // tries "./name".
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string FindProgram(const std::string& name, const std::string& search_path) {
  if (name.find('/') != std::string::npos) return name;
  std::string found = SearchPath(name, search_path);
  return found.empty() ? name : found;  // execve reports a missing one
}

// Continues after a partial write and retries when a signal interrupts it. Other errors end it
// silently, as the child has nowhere else to report them.
void WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  return SearchPath(name, path ? path : "");
}

std::vector<std::string> BaseEnvironment(bool utf8) {
  std::vector<std::string> environment;
  const char* path = std::getenv("PATH");
  environment.push_back(std::string("PATH=") + (path && *path ? path : "/usr/local/bin:/usr/bin:/bin"));
  for (const char* name : {"HOME", "TMPDIR"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  environment.push_back("TERM=vt100");
  const char* locale = utf8 ? "C.UTF-8" : "C";
  environment.push_back(std::string("LANG=") + locale);
  environment.push_back(std::string("LC_ALL=") + locale);
  return environment;
}

std::vector<std::string> InheritedEnvironment() {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
  return environment;
}

std::vector<std::string> MergeEnvironment(std::vector<std::string> base, const std::vector<std::string>& changes) {
  for (const std::string& change : changes) {
    size_t equals = change.find('=');
    // The "=" belongs to the prefix so that changing "A" leaves "AB=2" alone. For a bare "A",
    // equals is npos, substr takes the whole entry, and nothing is added after the removal.
    std::string prefix = change.substr(0, equals) + "=";
    std::erase_if(base, [&](const std::string& entry) { return entry.compare(0, prefix.size(), prefix) == 0; });
    if (equals != std::string::npos) base.push_back(change);
  }
  return base;
}

std::string EnvironmentValue(const std::vector<std::string>& environment, const std::string& name) {
  std::string prefix = name + "=";
  for (const std::string& entry : environment) {
    if (entry.compare(0, prefix.size(), prefix) == 0) return entry.substr(prefix.size());
  }
  return "";
}

// The pointer arrays refer to the character buffers of argv_ and environment_, so they are filled
// last and those strings must not change afterwards. The program is looked up in the child's PATH,
// not the test's. Both failure messages are built here so that the child need not allocate.
ChildPlan::ChildPlan(std::vector<std::string> argv, std::vector<std::string> environment,
                     std::string working_directory, int death_signal)
    : argv_(std::move(argv)),
      environment_(std::move(environment)),
      working_directory_(std::move(working_directory)),
      death_signal_(death_signal),
      parent_(getpid()) {
  if (argv_.empty()) argv_.push_back("/bin/false");
  path_ = FindProgram(argv_[0], EnvironmentValue(environment_, "PATH"));
  for (std::string& arg : argv_) argv_pointers_.push_back(arg.data());
  argv_pointers_.push_back(nullptr);
  for (std::string& entry : environment_) environment_pointers_.push_back(entry.data());
  environment_pointers_.push_back(nullptr);
  exec_failure_message_ = "cannot execute " + path_ + "\r\n";
  chdir_failure_message_ = "cannot change to the directory " + working_directory_ + "\r\n";
}

void ChildPlan::Exec() const {
#ifdef __linux__
  prctl(PR_SET_PDEATHSIG, death_signal_);
  // A parent that ended between fork and prctl would send no death signal, and the child would run
  // on; a changed parent pid reveals that case.
  if (getppid() != parent_) _exit(127);  // the test died before prctl
  if (netns_ >= 0 && setns(netns_, CLONE_NEWNET) != 0) _exit(126);
#endif
  if (own_group_) setpgid(0, 0);
  // Blocked and ignored signals survive execve, so the program would otherwise inherit whatever
  // the test had set.
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGALRM}) signal(sig, SIG_DFL);
  if (!working_directory_.empty() && chdir(working_directory_.c_str()) != 0) {
    WriteAll(2, chdir_failure_message_);
    _exit(127);
  }
  // The standard descriptors are set before the socket is passed, because placing the socket may
  // overwrite a number that input_ or output_ still uses.
  if (input_ >= 0) dup2(input_, 0);
  if (output_ >= 0) {
    dup2(output_, 1);
    dup2(output_, 2);
  }
  unsigned first_closed = 3;
  if (passed_ >= 0) {
    if (!PassSocketToChild(passed_)) _exit(127);
    first_closed = static_cast<unsigned>(kInheritedSocket) + 1;
  }
  if (close_range(first_closed, ~0U, 0) != 0) {
    // Used when close_range fails, for instance on a kernel without it; this loop reaches
    // descriptors up to 1023.
    for (int fd = static_cast<int>(first_closed); fd < 1024; ++fd) close(fd);
  }
  // Returns only on failure, so the lines below are the error path.
  execve(path_.c_str(), argv_pointers_.data(), environment_pointers_.data());
  WriteAll(2, exec_failure_message_);
  _exit(127);
}

pid_t StartChild(const ChildPlan& plan) {
  pid_t pid = fork();
  if (pid == 0) plan.Exec();
  return pid;
}

bool WaitForChild(pid_t pid, int timeout_ms, int* status) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pid_t done = waitpid(pid, status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) return false;  // not our child (any more)
    // Checked after waitpid, so a timeout of 0 still polls once and finds a child that has already
    // ended.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int ReapChild(pid_t pid, double seconds, bool kill_after) {
  // Zero and negative pids address groups of processes in kill and waitpid; a failed fork's -1
  // must not get that far.
  if (pid <= 0) return -1;
  int status = 0;
  if (!WaitForChild(pid, static_cast<int>(seconds * 1000), &status)) {
    if (kill_after) {
      kill(pid, SIGKILL);
      // Waits without a limit, since SIGKILL cannot be caught, and leaves no zombie. The result is
      // still -1 because the child missed its time.
      waitpid(pid, &status, 0);
    }
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tq::testing
