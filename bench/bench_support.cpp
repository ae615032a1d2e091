/*
 * Starts and ends child processes, reads clocks and kernel counters, and prepares temporary
 * directories and test mails for the benchmark programs. Spawn and RunCaptured share one
 * fork-and-exec routine: the first returns at once and leaves the pid for Stop to end and reap,
 * the second collects the output and reaps the child itself. The CPU and context-switch figures
 * are running totals, so a caller reads them before and after a stretch of work and subtracts.
 */
#include "bench/bench_support.h"
#include "wire/mail_name.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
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

namespace tq::bench {

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so the template must be a writable array. On failure path_
  // stays empty, which a caller can test.
  char name[] = "/tmp/tqbenchXXXXXX";
  if (mkdtemp(name) != nullptr) path_ = name;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

int FreeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  // Port 0 from the zeroed address lets the kernel choose a free port; getsockname then tells
  // which one it was.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

double NowSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

long ProcessContextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

namespace {

long StatusField(const std::string& path, const char* field) {
  std::ifstream in(path);
  std::string line;
  size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    // The colon must follow at once, so a longer field name with the same start does not match.
    // strtol skips the blanks and stops at the unit: "VmHWM:   1234 kB" gives 1234.
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
      return std::strtol(line.c_str() + n + 1, nullptr, 10);
    }
  }
  return -1;
}

}  // namespace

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
    // A thread may end between readdir and the read of its status; its -1 must not lower the sum.
    if (v > 0) total += v;
    if (n > 0) total += n;
  }
  closedir(dir);
  return total;
}

namespace {

pid_t SpawnTo(const std::vector<std::string>& argv, int output_fd) {
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The death signal covers only a parent that dies after prctl; a changed parent pid shows that
  // it died before.
  if (getppid() != parent) _exit(127);
  if (output_fd >= 0) {
    dup2(output_fd, 1);
    dup2(output_fd, 2);
    close(output_fd);
  }
  int null = open("/dev/null", O_RDONLY);
  if (null >= 0) dup2(null, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  // Reached only when exec failed. _exit keeps the child from flushing stdio buffers copied from
  // the parent.
  _exit(127);
}

}  // namespace

pid_t Spawn(const std::vector<std::string>& argv, const std::string& output_file) {
  int fd = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = SpawnTo(argv, fd);
  if (fd >= 0) close(fd);
  return pid;
}

bool RunCaptured(const std::vector<std::string>& argv, std::string& captured, double seconds) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  pid_t pid = SpawnTo(argv, pipe_fds[1]);
  // While the parent held its own write end, read would never report the end of the output.
  close(pipe_fds[1]);
  captured.clear();
  std::array<char, 4096> buffer;
  for (;;) {
    ssize_t n = read(pipe_fds[0], buffer.data(), buffer.size());
    if (n <= 0) break;
    captured.append(buffer.data(), size_t(n));
  }
  close(pipe_fds[0]);
  double end = NowSeconds() + seconds;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (NowSeconds() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    usleep(1000);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Stop(pid_t pid) {
  // kill with 0 or -1 would signal a whole group of processes, so a child that never started is
  // skipped here.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

bool WriteFileOfSize(const std::string& path, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  static const char kLine[] = "The quick brown fox jumps over the lazy dog 0123456789.\r\n";
  size_t written = 0;
  while (written < size) {
    // The last piece is cut to fit: 65536 bytes are 1149 lines of 57 bytes and 43 bytes more.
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
  // Years since 1980 in the top 7 bits, then 4 bits of month and 5 of day: 44 * 512 + 160 + 17 =
  // 22705, or 0x58B1, stored low byte first.
  const uint16_t date_word = (2024 - 1980) * 512 + 5 * 32 + 17;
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
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace tq::bench
