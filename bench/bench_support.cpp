/*
 * Runs and measures the processes of the benchmark. Spawn and RunCaptured both fork and go on in
 * ExecChild, which sets up the child before it becomes the program. Spawn leaves the child running
 * for Stop to end and reap, while RunCaptured reaps it itself and takes its CPU time from that
 * wait. Figures of another process are read from /proc, those of this one come from getrusage. The
 * rest prepares and clears the files being measured and takes medians.
 */
#include "bench/bench_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/held_port.h"
#include "wire/mail_name.h"

namespace tq::bench {

TempDir::TempDir() {
  char name[] = "/tmp/tqbenchXXXXXX";
  // mkdtemp fills in the X's in place. On failure path_ stays empty, which the caller can test and
  // the destructor skips.
  if (mkdtemp(name) != nullptr) path_ = name;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

double NowSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

namespace {

double CpuSeconds(const rusage& usage) {
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

long StatusField(const std::string& path, const char* field) {
  std::ifstream in(path);
  std::string line;
  size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    // The name must start the line and end at the colon, so "voluntary_ctxt_switches" does not
    // match the "nonvoluntary_ctxt_switches" line. strtol then skips the blanks and stops before a
    // unit such as "kB".
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
      return std::strtol(line.c_str() + n + 1, nullptr, 10);
    }
  }
  return -1;
}

}  // namespace

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return CpuSeconds(usage);
}

long ProcessContextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  // Past the name, which may hold blanks and parentheses: the fields from
  // the third (state) on; utime is the 14th field, stime the 15th.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  double ticks = 0;
  // The first field read is number 3, so n is the field's own number. With 100 ticks per second, a
  // utime of 250 and an stime of 50 give 3 seconds.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n >= 14) ticks += std::atof(field.c_str());
  }
  return ticks / double(sysconf(_SC_CLK_TCK));
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  for (long child = 0; in >> child;) children.push_back(pid_t(child));
  return children;
}

long PeakResidentKiB(pid_t pid) {
  return StatusField("/proc/" + std::to_string(pid) + "/status", "VmHWM");
}

long ContextSwitches(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return -1;
  long total = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string status = tasks + "/" + e->d_name + "/status";
    long v = StatusField(status, "voluntary_ctxt_switches");
    long n = StatusField(status, "nonvoluntary_ctxt_switches");
    // A thread that ends during the walk gives -1, which must not lower the sum.
    if (v > 0) total += v;
    if (n > 0) total += n;
  }
  closedir(dir);
  return total;
}

namespace {

// In the child: standard output and error to output_fd, input from
// /dev/null, the handed-over socket as descriptor 3, and on one CPU.
// Every descriptor of this process is close-on-exec, so nothing else
// passes.
[[noreturn]] void ExecChild(const std::vector<std::string>& argv, pid_t parent, int output_fd, int passed_socket,
                            int cpu) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The death signal covers only a parent that dies after the prctl call. If it died before, this
  // process already has another parent and would outlive the benchmark.
  if (getppid() != parent) _exit(127);
  // The copies made by dup2 do not inherit close-on-exec, so they stay open in the program while
  // the originals close.
  if (output_fd >= 0) {
    dup2(output_fd, 1);
    dup2(output_fd, 2);
  }
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) dup2(null, 0);
  if (!tq::testing::PassSocketToChild(passed_socket)) _exit(127);
  if (cpu >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(127);
  }
  std::vector<char*> args;
  // The pointers lead into the strings of argv, which stay alive until execvp replaces the
  // process.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  // Reached only when execvp fails. _exit leaves the stdio buffers copied from the parent
  // unflushed, so its output does not appear twice.
  _exit(127);
}

}  // namespace

pid_t Spawn(std::vector<std::string> argv, const std::string& output_file) {
  // Must come before the fork, as the child runs with the argv changed here; that is also why argv
  // is taken by value.
  const int socket = tq::testing::HandOverHeldPort(argv);
  int fd = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) ExecChild(argv, parent, fd, socket, -1);
  if (fd >= 0) close(fd);
  if (socket >= 0) close(socket);
  // A positive pid only means that the fork worked: a program that cannot be executed shows up
  // later, as a child that exited with 127.
  return pid;
}

Finished RunCaptured(const std::vector<std::string>& argv, double seconds, int cpu) {
  Finished finished;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return finished;
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) ExecChild(argv, parent, pipe_fds[1], -1, cpu);
  // While this process held a write end of its own, read would never report the end of the output.
  // After a failed fork no writer is left at all, so the loop ends at once.
  close(pipe_fds[1]);
  std::array<char, 4096> buffer;
  for (;;) {
    ssize_t n = read(pipe_fds[0], buffer.data(), buffer.size());
    if (n <= 0) break;
    finished.output.append(buffer.data(), size_t(n));
  }
  close(pipe_fds[0]);
  if (pid < 0) return finished;
  double end = NowSeconds() + seconds;
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, WNOHANG, &usage) != pid) {
    if (NowSeconds() > end) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
      // A killed program keeps the output read so far, but ok stays false and cpu_seconds 0.
      return finished;
    }
    usleep(1000);
  }
  finished.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  finished.cpu_seconds = CpuSeconds(usage);
  return finished;
}

void Stop(pid_t pid) {
  // A station that never started has pid -1, and kill would take that as every process it may
  // signal; 0 would mean the own process group.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  // 300 waits of 10 ms give the program about 3 seconds to end by itself.
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

bool WriteFileOfSize(const std::string& path, size_t size, const std::string& first_line) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  static const char kLine[] = "The quick brown fox jumps over the lazy dog 0123456789.\r\n";
  size_t written = std::min(size, first_line.size());
  out.write(first_line.data(), std::streamsize(written));
  while (written < size) {
    // The last line is cut to hit the size exactly: 100 bytes without a first line are one full
    // line of 57 bytes and 43 bytes of the next. The size of kLine less 1 leaves out its closing
    // zero.
    size_t n = std::min(size - written, sizeof kLine - 1);
    out.write(kLine, std::streamsize(n));
    written += n;
  }
  return bool(out);
}

bool WriteMailFile(const std::string& path, uint16_t number) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Unread, 2024-05-17 12:30:00, from machine 1.
  const uint16_t time_word = 12 * 2048 + 30 * 32;
  const uint16_t date_word = (2024 - 1980) * 512 + 5 * 32 + 17;
  // Both words go low byte first: the time, 24576 + 960 = 25536 or 0x63C0, as C0 63, and the date,
  // 22528 + 160 + 17 = 22705 or 0x58B1, as B1 58.
  const char header[7] = {0x1A, 0, char(time_word & 0xFF), char(time_word >> 8),
                          char(date_word & 0xFF), char(date_word >> 8), 1};
  out.write(header, sizeof header);
  out << "Mail number " << number << " of the benchmark mailbox.\r\n"
      << "A second line, so that the mail is more than its first line.\r\n";
  return bool(out);
}

void WriteMailFiles(const std::string& directory, int count) {
  for (int n = 0; n < count; ++n) {
    WriteMailFile(directory + "/" + MailFileName(unsigned(n)), uint16_t(n));
  }
}

void EmptyDirectory(const std::string& path) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(path, ignored)) {
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  // An even count takes the mean of the middle two: 1, 2, 4, 10 give 3.
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace tq::bench
