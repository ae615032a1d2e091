/*
 * Runs programs as child processes with their output in a file, and takes a station daemon through
 * start, readiness, stop and restart. Spawn makes the child; RunToEnd reaps it at once, while
 * StationDaemon keeps its pid in pid_. Waiting is by polling through WaitFor, on the device socket
 * or on the log's text. Code that reaps the daemon sets pid_ to -1, so a later Stop or Kill cannot
 * signal a pid that the system has since given to another process.
 */
#include "tests/support/station_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/whole_files.h"

namespace tq::testing {
namespace {

// A held port in args is handed over to the child (held_port.h).
pid_t Spawn(const std::string& binary, const std::vector<std::string>& args,
            const std::string& output, bool append = false) {
  std::vector<std::string> all{binary};
  all.insert(all.end(), args.begin(), args.end());
  const int socket = HandOverHeldPort(all);
  // A test that dies (a crash, a sanitizer's abort) takes its daemons along.
  ChildPlan plan(all, InheritedEnvironment(), "", SIGTERM);
  plan.PassSocket(socket);
  const int out = open(output.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC) | O_CLOEXEC, 0600);
  if (out >= 0) plan.OutputTo(out);
  const pid_t pid = StartChild(plan);
  // The child has its own copies by now. Kept open here, these would add up over restarts and hold
  // the port's socket after the daemon has ended.
  if (out >= 0) close(out);
  if (socket >= 0) close(socket);
  return pid;
}

}  // namespace

bool WaitFor(const std::function<bool()>& condition, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (condition()) return true;
    // One more look after the deadline, so a condition that came true while this process was held
    // up still counts.
    if (std::chrono::steady_clock::now() > end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Finished RunToEnd(const std::string& binary, const std::vector<std::string>& args) {
  ScratchDir dir;
  std::string output = dir / "output";
  pid_t pid = Spawn(binary, args, output);
  Finished f;
  f.exit_status = ReapChild(pid, 10);
  f.output = ReadWholeFile(output);
  return f;
}

StationDaemon::StationDaemon(const std::string& binary, const std::string& station, int port,
                             const std::vector<std::string>& extra)
    : binary_(binary), station_(station), port_(port) {
  device_ = dir_ / "device";
  mailbox_ = dir_ / "mailbox";
  log_ = dir_ / "log";
  mkdir(mailbox_.c_str(), 0700);
  std::vector<std::string> args{"--station", station, "--listen",
                                "127.0.0.1:" + std::to_string(port), "--mailbox", mailbox_,
                                "--device", device_, "--tick-ms", "5"};
  args.insert(args.end(), extra.begin(), extra.end());
  args_ = args;
  pid_ = Spawn(binary, args, log_);
}

bool StationDaemon::Restart() {
  Stop();
  pid_ = Spawn(binary_, args_, log_, true);
  return WaitReady();
}

void StationDaemon::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  ReapChild(pid_, 10);
  pid_ = -1;
}

// The destructor's body runs before the members go, so the daemon is stopped before dir_ removes
// the directory it works in.
StationDaemon::~StationDaemon() { Stop(); }

bool StationDaemon::WaitReady() {
  // The wait also ends when the daemon has died, so a failed start does not cost the full 10
  // seconds; pid_ > 0 afterwards tells the two endings apart.
  return WaitFor([&] {
    struct stat st {};
    if (lstat(device_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    int status;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
    return pid_ < 0;
  }) && pid_ > 0;
}

int StationDaemon::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = ReapChild(pid_, 10);
  pid_ = -1;
  return status;
}

std::string StationDaemon::Log() const { return ReadWholeFile(log_); }

bool StationDaemon::WaitForLog(const std::string& text) {
  // The log is read again from its start on each try, so after Restart text from the earlier run
  // counts too.
  return WaitFor([&] { return Log().find(text) != std::string::npos; });
}

}  // namespace tq::testing
