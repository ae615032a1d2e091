#include "tests/support/station_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tq::testing {
namespace {

// A held port in args is handed over to the child (held_port.h).
pid_t Spawn(const std::string& binary, const std::vector<std::string>& args,
            const std::string& output) {
  std::vector<std::string> all{binary};
  all.insert(all.end(), args.begin(), args.end());
  const int socket = HandOverHeldPort(all);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) {
    if (socket >= 0) close(socket);
    return pid;
  }
  // A test that dies (a crash, a sanitizer's abort) takes its daemons along.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(127);
  int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
  }
  if (!PassSocketToChild(socket)) _exit(127);
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(binary.c_str(), argv.data());
  _exit(127);
}

// The exit status once it has ended within `seconds`; else kills it.
int Reap(pid_t pid, double seconds) {
  int status = 0;
  bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

ScratchDir::ScratchDir() {
  std::string base = (std::filesystem::temp_directory_path() / "tqnetXXXXXX").string();
  if (mkdtemp(base.data()) != nullptr) path_ = base;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

bool WaitFor(const std::function<bool()>& condition, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Finished RunToEnd(const std::string& binary, const std::vector<std::string>& args) {
  ScratchDir dir;
  std::string output = dir / "output";
  pid_t pid = Spawn(binary, args, output);
  Finished f;
  f.exit_status = Reap(pid, 10);
  f.output = ReadFile(output);
  return f;
}

StationDaemon::StationDaemon(const std::string& binary, const std::string& station, int port,
                             const std::vector<std::string>& extra)
    : station_(station), port_(port) {
  device_ = dir_ / "device";
  mailbox_ = dir_ / "mailbox";
  log_ = dir_ / "log";
  mkdir(mailbox_.c_str(), 0700);
  std::vector<std::string> args{"--station", station, "--listen",
                                "127.0.0.1:" + std::to_string(port), "--mailbox", mailbox_,
                                "--device", device_, "--tick-ms", "5"};
  args.insert(args.end(), extra.begin(), extra.end());
  pid_ = Spawn(binary, args, log_);
}

StationDaemon::~StationDaemon() { Stop(); }

bool StationDaemon::WaitReady() {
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
  int status = Reap(pid_, 10);
  pid_ = -1;
  return status;
}

std::string StationDaemon::Log() const { return ReadFile(log_); }

bool StationDaemon::WaitForLog(const std::string& text) {
  return WaitFor([&] { return Log().find(text) != std::string::npos; });
}

}  // namespace tq::testing
