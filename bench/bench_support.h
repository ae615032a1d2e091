// Helpers of the benchmark programs: child processes, ports, clocks,
// resource figures, and a console that shows nothing.
#ifndef TQ_BENCH_BENCH_SUPPORT_H_
#define TQ_BENCH_BENCH_SUPPORT_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/console.h"

namespace tq::bench {

// A directory under /tmp (short paths: a mail name travels in 65 bytes),
// removed with all it holds at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

double NowSeconds();  // monotonic
// User and system CPU time of this process, all threads.
double ProcessCpuSeconds();
// The same of another process, from /proc/PID/stat (in clock ticks: sum
// many runs); -1 when unreadable.
double ProcessCpuSeconds(pid_t pid);
// The processes a process has forked and not yet waited for.
std::vector<pid_t> ChildrenOf(pid_t pid);
// Voluntary and involuntary context switches of this process, all threads.
long ProcessContextSwitches();
// From /proc/PID/status: "VmHWM" in KiB, or the sum of the context-switch
// lines of every thread of the process (-1 when unreadable).
long PeakResidentKiB(pid_t pid);
long ContextSwitches(pid_t pid);

// Runs a program (looked up on PATH) with its standard output and error
// into `output_file`.  The child is ended when this process dies.  A port
// held for it (tests/support/held_port.h) is handed over: "--listen"
// "127.0.0.1:PORT" becomes the inherited socket.
pid_t Spawn(std::vector<std::string> argv, const std::string& output_file);

// A program run to its end.
struct Finished {
  bool ok = false;           // exited with 0 in time
  std::string output;        // standard output and error
  double cpu_seconds = 0;    // its user and system time, all threads
};
// Runs a program to its end, on one CPU when `cpu` >= 0; killed after
// `seconds`.
Finished RunCaptured(const std::vector<std::string>& argv, double seconds, int cpu = -1);
// SIGTERM, then SIGKILL after a while; reaps it.
void Stop(pid_t pid);

// A file of `size` bytes of text: `first_line`, then lines of one kind.
bool WriteFileOfSize(const std::string& path, size_t size, const std::string& first_line = "");
// A mail file: header (unread, a fixed stamp, sender 1) and a short text.
bool WriteMailFile(const std::string& path, uint16_t number);
// Mails MLBOXFIL.000 up to MLBOXFIL.<count - 1> in directory (no trailing "/").
void WriteMailFiles(const std::string& directory, int count);
// Removes every entry of a directory (not the directory).
void EmptyDirectory(const std::string& path);

double Median(std::vector<double> values);

// Writes nothing and has no keys: the benchmark's table is the only output.
class QuietConsole : public Console {
 public:
  uint8_t ReadKey() override { return 0; }
  bool KeyWaiting() override { return false; }
  void WriteDirect(const char*, size_t) override {}
  void WriteStdout(const char*, size_t) override {}
};

}  // namespace tq::bench

#endif  // TQ_BENCH_BENCH_SUPPORT_H_
