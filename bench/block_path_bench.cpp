// tq_bench: the block path of a mail upload, measured end to end, beside the
// wire's limit and a TFTP peer, with the idle cost of a stalled wait, the
// mailbox scan, a large remote listing and the resident memory of the
// programs.  scripts/bench.sh builds and runs it; it prints one table.
//
//   tq_bench --tqnetd PATH --tqpost PATH [--tftp-port N --tftp-dir DIR]
//   tq_bench --free-port        prints a free UDP port on 127.0.0.1
//
// The upload goes through UploadMailFile as the program runs it: this
// process makes the status query as start-up does, then, on a LAN sealed
// with a key (the fast path), sends every block from its session's own
// socket to the second daemon and its file service and takes the reply
// itself.  A second pair of daemons without a key measures the daemon path
// (program, own daemon, peer daemon, own daemon again) in a child process,
// as a row of its own.
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "bench/resident_memory.h"
#include "lan/lan_call.h"
#include "lan/tick_counter.h"
#include "mailbox/mailbox_scan.h"
#include "platform/console.h"
#include "platform/far_address.h"
#include "platform/stage_stamps.h"
#include "transfer/remote_listing.h"
#include "transfer/upload.h"
#include "wire/mail_header.h"
#include "wire/mail_name.h"

namespace tq::bench {
namespace {

constexpr size_t kSmallFile = 64 * 1024;
constexpr size_t kLargeFile = 4 * 1024 * 1024;
// BlocksOf divides by this: 65536 / 1024 + 1 = 65 requests for the small file and 4194304 / 1024 +
// 1 = 4097 for the large one. The table's heading spells out both counts.
constexpr size_t kBlock = 1024;
// 1106 bytes go out and 82 come back in each round of the ping-pong, so that one round is set
// against one block of an upload.
constexpr size_t kRequestBytes = 82 + 1024;
constexpr size_t kReplyBytes = 82;
constexpr int kScanMails = 255;
constexpr int kListedMails = 4000;
constexpr int kPeers = 16;

struct Options {
  std::string tqnetd;
  std::string tqpost;
  // TFTP is measured only when both the port and the directory are given; otherwise its rows read
  // "n/a".
  int tftp_port = -1;
  std::string tftp_dir;
  int small_runs = 15;
  int large_runs = 5;
  bool stages = false;  // only the stage rows (a build with TQ_STAGE_STAMPS)
};

// Requests of an upload: every full block, and the short (maybe empty) last.
size_t BlocksOf(size_t size) { return size / kBlock + 1; }

// ---------------------------------------------------------------------------
// Station daemons.

struct Daemon {
  std::string name;
  // The caller sets name and port; StartDaemon fills in the rest. A pid of -1 means not started,
  // and Stop passes over it, so both daemons of a pair can be stopped whatever happened before.
  int port = -1;
  std::string mailbox;
  std::string device;
  std::string log;
  pid_t pid = -1;
};

// Polls every 2 ms until a socket stands at the path. Another kind of file there does not count,
// and a path that is still missing simply means another turn until the time is up.
bool WaitForSocket(const std::string& path, double seconds) {
  double end = NowSeconds() + seconds;
  while (NowSeconds() < end) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    usleep(2000);
  }
  return false;
}

// Lays out one home directory per station and starts the daemon in it. mkdir fails on a directory
// that exists, so a station name can be used once per TempDir; the unsealed pair reuses PC01 and
// PC02 and therefore has a TempDir of its own.
bool StartDaemon(const Options& options, const TempDir& dir, Daemon& d,
                 const std::vector<std::pair<std::string, int>>& peers, const std::string& key_file) {
  std::string home = dir / d.name;
  std::string device_dir = home + "/dev";
  d.mailbox = home + "/mb";
  d.device = device_dir + "/device";
  d.log = home + "/log";
  if (mkdir(home.c_str(), 0700) != 0 || mkdir(device_dir.c_str(), 0700) != 0 ||
      mkdir(d.mailbox.c_str(), 0700) != 0) {
    return false;
  }
  std::vector<std::string> argv{options.tqnetd, "--station", d.name, "--listen",
                                "127.0.0.1:" + std::to_string(d.port), "--mailbox", d.mailbox,
                                "--device", d.device};
  for (const auto& [name, port] : peers) {
    argv.push_back("--peer");
    argv.push_back(name + "=127.0.0.1:" + std::to_string(port));
  }
  // An empty name leaves the option out, which is how the unsealed pair is started.
  if (!key_file.empty()) {
    argv.push_back("--key-file");
    argv.push_back(key_file);
  }
  d.pid = Spawn(argv, d.log);
  // A good pid shows only that the fork worked; the device socket shows that the daemon has come
  // up. When this returns false the process may still be running, so the callers stop it in either
  // case.
  return d.pid > 0 && WaitForSocket(d.device, 5);
}

// ---------------------------------------------------------------------------
// The wire: a bare request/reply ping-pong between two processes.

class WireEcho {
 public:
  // Binds the server socket before the fork, so the parent already knows the address and a request
  // sent before the child first reads waits in the socket's queue.
  bool Start() {
    server_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (server_ < 0 || bind(server_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(server_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return false;
    }
    pid_ = fork();
    // Serve never returns, so the child cannot run on into the parent's code below.
    if (pid_ == 0) Serve();
    close(server_);
    client_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A connected UDP socket lets Run use plain send and recv, and takes datagrams from the
    // server's address only.
    return pid_ > 0 && client_ >= 0 &&
           connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

  // Seconds for `rounds` request/reply exchanges; -1 when one failed.
  double Run(size_t rounds) {
    std::array<uint8_t, kRequestBytes> request{};
    // Larger than the reply it expects, so that a reply of the wrong size shows in recv's count
    // and is not cut down to the right one.
    std::array<uint8_t, kRequestBytes> reply{};
    double start = NowSeconds();
    for (size_t i = 0; i < rounds; ++i) {
      request[8] = uint8_t(i);
      if (send(client_, request.data(), request.size(), 0) != ssize_t(request.size())) return -1;
      // The next request waits for this reply, so one datagram is under way at a time and a round
      // costs a full trip both ways.
      if (recv(client_, reply.data(), reply.size(), 0) != ssize_t(kReplyBytes)) return -1;
    }
    return NowSeconds() - start;
  }

  ~WireEcho() {
    if (client_ >= 0) {
      uint8_t stop = 0;
      // One byte tells Serve to leave its loop. Stop then reaps the child, and its SIGTERM also
      // ends a child that did not get the byte.
      send(client_, &stop, 1, 0);
      close(client_);
    }
    if (pid_ > 0) Stop(pid_);
  }

 private:
  [[noreturn]] void Serve() {
    std::array<uint8_t, kRequestBytes> request{};
    std::array<uint8_t, kReplyBytes> reply{};
    for (;;) {
      sockaddr_storage from{};
      socklen_t from_length = sizeof from;
      ssize_t n = recvfrom(server_, request.data(), request.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &from_length);
      // Covers the one-byte farewell and a failed receive, which gives -1. Real requests are 1106
      // bytes long.
      if (n <= 1) _exit(0);
      // The answer is just the first 82 bytes of the request, so the time measured is that of the
      // sockets and the scheduler and hardly any work.
      std::memcpy(reply.data(), request.data(), reply.size());
      sendto(server_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length);
    }
  }

  int server_ = -1;
  int client_ = -1;
  pid_t pid_ = -1;
};

// ---------------------------------------------------------------------------
// Figures and the table.

struct Rate {
  // The three figures divide by seconds or blocks, which are 0 in an empty Rate. Cell and Ratio
  // therefore look at this flag before they call them.
  bool valid = false;
  double seconds = 0;  // median of the runs
  size_t blocks = 0;
  size_t bytes = 0;
  double BlocksPerSecond() const { return double(blocks) / seconds; }
  double MegabytesPerSecond() const { return double(bytes) / seconds / 1e6; }
  double MicrosecondsPerBlock() const { return seconds / double(blocks) * 1e6; }
};

// Times `runs` calls of run_once, which gets the number of the run and returns seconds, or a
// negative value on failure. The Rate holds the median time beside the blocks and bytes of a
// single run, not of the whole series.
Rate Measure(size_t size, int runs, const std::function<double(int)>& run_once) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    double t = run_once(i);
    // One failed run gives up the whole series, so a row never rests on fewer runs than the table
    // says.
    if (t < 0) return Rate{};
    times.push_back(t);
  }
  return Rate{true, Median(times), BlocksOf(size), size};
}

// Takes the figure as a pointer to a member function, so one routine serves all three columns and
// the "n/a" case is decided in one place.
std::string Cell(const Rate& r, double (Rate::*figure)() const, const char* format) {
  if (!r.valid) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, format, (r.*figure)());
  return text;
}

void PrintRateRow(const char* label, const Rate& small, const Rate& large) {
  std::printf("  %-30s %9s %8s %9s | %9s %8s %9s\n", label,
              Cell(small, &Rate::BlocksPerSecond, "%.0f").c_str(),
              Cell(small, &Rate::MegabytesPerSecond, "%.2f").c_str(),
              Cell(small, &Rate::MicrosecondsPerBlock, "%.1f").c_str(),
              Cell(large, &Rate::BlocksPerSecond, "%.0f").c_str(),
              Cell(large, &Rate::MegabytesPerSecond, "%.2f").c_str(),
              Cell(large, &Rate::MicrosecondsPerBlock, "%.1f").c_str());
}

std::string Ratio(const Rate& ours, const Rate& other, double target, bool at_least) {
  if (!ours.valid || !other.valid) return "n/a";
  double ratio = ours.BlocksPerSecond() / other.BlocksPerSecond();
  bool holds = at_least ? ratio >= target : ratio <= target;
  char text[48];
  std::snprintf(text, sizeof text, "%.2f %s", ratio, holds ? "ok" : "MISS");
  return text;
}

const char* Mark(bool holds) { return holds ? "ok" : "MISS"; }

// ---------------------------------------------------------------------------
// The daemon path, measured in a child process of its own.

struct DaemonPathFigures {
  // The child sends this struct through a pipe as raw bytes, so its members must stay plain
  // values; a string or a vector would carry pointers that mean nothing in the parent.
  Rate small, large;
  double program = 0, own_daemon = 0, peer_daemon = 0;  // wake-ups per block
};

// Forks so that the console, the device variable and the driver session set up for the unsealed
// pair end with the child and the caller starts with none of them. The figures come back through a
// pipe; after a failure they are the defaults, whose rates print as "n/a".
DaemonPathFigures MeasureInChild(const Options& options, const Daemon& own, const Daemon& peer,
                                 const std::string& small_file, const std::string& large_file) {
  DaemonPathFigures figures;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return figures;
  pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    QuietConsole quiet;
    InstallConsole(&quiet);
    setenv("TQNET_DEVICE", own.device.c_str(), 1);
    static DriverStatus status_record;
    DaemonPathFigures out;
    if (LanCall(kLanStatus, FarAddressOf(status_record.data()), FarAddress{}) == 0) {
      // The address of the tick counter comes out of the status record, so it can be read only
      // after the query succeeded and must be set before the first upload.
      TickCounterAddress = LoadFarAddress(&status_record[kStatusTickCounterOffset]);
      int number = 0;
      auto upload = [&](const std::string& file) {
        // The file name is copied into the returned function, while the number is shared by
        // reference, so the count runs on from the warm-up through both series and names do not
        // start over.
        return [&, file](int) {
          char name[16];
          // Three hex digits hold 0 to 4095: 26 becomes 01a, and number 4096 would start again at
          // 000.
          std::snprintf(name, sizeof name, "MLBOXFIL.%03x", number++ % 0x1000);
          const std::string remote = peer.mailbox + "/" + name;
          double start = NowSeconds();
          int16_t result = UploadMailFile(peer.name.c_str(), file.c_str(), remote.c_str());
          // The clock is read before the mailbox is emptied, so clearing up is not part of the
          // time.
          double t = NowSeconds() - start;
          EmptyDirectory(peer.mailbox);
          return result == 0 ? t : -1;
        };
      };
      // A warm-up whose result is dropped.
      Measure(kSmallFile, 3, upload(small_file));
      out.small = Measure(kSmallFile, options.small_runs, upload(small_file));
      long client = ProcessContextSwitches();
      // The counters are read after the small series, so the wake-ups below belong to the large
      // uploads alone.
      long a = ContextSwitches(own.pid), b = ContextSwitches(peer.pid);
      out.large = Measure(kLargeFile, options.large_runs, upload(large_file));
      // With the default of 5 runs this is 4097 * 5 = 20485 blocks, the divisor that turns switch
      // counts into wake-ups per block.
      double blocks = double(BlocksOf(kLargeFile)) * options.large_runs;
      out.program = double(ProcessContextSwitches() - client) / blocks;
      out.own_daemon = double(ContextSwitches(own.pid) - a) / blocks;
      out.peer_daemon = double(ContextSwitches(peer.pid) - b) / blocks;
    }
    [[maybe_unused]] ssize_t n = write(pipe_fds[1], &out, sizeof out);
    // Leaves without returning through Run. Otherwise the child's copies of the TempDir objects
    // would remove directories that the parent still uses.
    _exit(0);
  }
  // With the parent's write end closed, a child that dies early makes the read return 0 instead of
  // waiting forever.
  close(pipe_fds[1]);
  // One read is enough, as a write this small reaches a pipe in one piece. Any other count means
  // the child failed, and the figures go back to their defaults.
  if (child > 0 && read(pipe_fds[0], &figures, sizeof figures) != ssize_t(sizeof figures)) {
    figures = DaemonPathFigures{};
  }
  close(pipe_fds[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return figures;
}

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// A block's stages (a build with TQ_STAGE_STAMPS): one sealed 4 MiB upload
// stamped by this process and both daemons.

stages::StageFile* MapStageFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // ftruncate gives the new file its full length, filled with zeros; touching a mapped page beyond
  // the end of a file would raise SIGBUS.
  if (fd < 0 || ftruncate(fd, sizeof(stages::StageFile)) != 0) {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  // MAP_SHARED lets this process see what the daemons write to the same file. The mapping stays
  // valid after the descriptor is closed.
  void* page = mmap(nullptr, sizeof(stages::StageFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return page == MAP_FAILED ? nullptr : static_cast<stages::StageFile*>(page);
}

// Returns the program's exit code: 0 after the table, 1 when the status query or an upload failed,
// 2 in a build without the stamps.
int RunStages(const Daemon& a, const Daemon& b, const std::string& large_file, stages::StageFile& file) {
#ifndef TQ_STAGE_STAMPS
  std::fprintf(stderr, "tq_bench: --stages needs a build with -DTQ_STAGE_STAMPS=ON\n");
  (void)a, (void)b, (void)large_file, (void)file;
  return 2;
#else
  QuietConsole quiet;
  InstallConsole(&quiet);
  setenv("TQNET_DEVICE", a.device.c_str(), 1);
  static DriverStatus status_record;
  if (LanCall(kLanStatus, FarAddressOf(status_record.data()), FarAddress{}) != 0) return 1;
  TickCounterAddress = LoadFarAddress(&status_record[kStatusTickCounterOffset]);
  std::vector<double> per_block;
  std::vector<std::array<double, stages::kPointCount>> rows;
  bool counts_agree = true;
  const size_t blocks = BlocksOf(kLargeFile);
  // Four uploads, of which the first only warms up, so the medians below are taken over three.
  for (int run = 0; run < 4; ++run) {
    // Clears the sums between uploads, when no block is under way, so each row belongs to one
    // upload.
    std::memset(&file, 0, sizeof file);
    const std::string remote = b.mailbox + "/" + MailFileName(unsigned(run));
    double start = NowSeconds();
    int16_t result = UploadMailFile(b.name.c_str(), large_file.c_str(), remote.c_str());
    double t = NowSeconds() - start;
    EmptyDirectory(b.mailbox);
    if (result != 0) return 1;
    if (run == 0) continue;  // the warm-up
    std::array<uint64_t, stages::kPointCount> sum, count;
    for (size_t p = 0; p < stages::kPointCount; ++p) {
      // Other processes add to these words through their own mappings, hence the atomic loads.
      sum[p] = std::atomic_ref<uint64_t>(file.sum_ns[p]).load();
      count[p] = std::atomic_ref<uint64_t>(file.count[p]).load();
      // The subtraction below is exact only if each point was stamped once for every one of the
      // 4097 blocks. A differing count does not stop the run, but adds a note under the table.
      counts_agree = counts_agree && count[p] == blocks;
    }
    std::array<double, stages::kPointCount> row{};
    for (size_t p = 1; p < stages::kPointCount; ++p) {
      // The mean time at a point less the mean time at the point before is the mean length of the
      // stage between them, so no stamps need pairing block by block. Means of 5000000 and 5012000
      // ns give 12 us. Point 0 only starts the first stage and has no row.
      row[p] = (double(sum[p]) / double(count[p]) - double(sum[p - 1]) / double(count[p - 1])) / 1e3;
    }
    rows.push_back(row);
    per_block.push_back(t / double(blocks) * 1e6);
  }
  // Entry p names the stage that ends at point p, so this order must follow the order of the stamp
  // points, and entry 0 stays empty.
  static const char* const kStage[stages::kPointCount] = {
      "",
      "program: read the local block (open, seek, read, close)",
      "program: LanCall, driver, lay out the datagram",
      "program: seal (counter, prepared HMAC)",
      "program: sendto",
      "wire and peer daemon's wake-up (to recvfrom's return)",
      "peer daemon: open the seal, name, epoch, window",
      "peer daemon: file service's checks (parse, mailbox, staging)",
      "peer daemon: pwrite of the block",
      "peer daemon: reply laid out, routed",
      "peer daemon: seal and sendto of the reply",
      "wire back and program's wake-up (to recvfrom's return)",
      "program: open the reply's seal, checks",
      "program: hand to the socket's routine",
  };
  std::printf("\nA block's stages, sealed 4 MiB upload (stamped build; median of %zu uploads)\n\n",
              rows.size());
  std::printf("  %-62s %9s\n", "stage", "us/block");
  double stamped = 0;
  for (size_t p = 1; p < stages::kPointCount; ++p) {
    std::vector<double> values;
    for (const auto& row : rows) values.push_back(row[p]);
    double v = Median(values);
    stamped += v;
    std::printf("  %-62s %9.2f\n", kStage[p], v);
  }
  double total = Median(per_block);
  // What the stamps do not cover: the median time of a whole block less the sum of the stage
  // medians.
  std::printf("  %-62s %9.2f\n", "program: the transfer loop's next step (the rest)", total - stamped);
  std::printf("  %-62s %9.2f\n", "a block, end to end", total);
  if (!counts_agree) std::printf("  (not every point was stamped once a block: the rows are rough)\n");
  std::printf("\n");
  return 0;
#endif
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the argument after the option and moves i past it, so the loop does not read the value
    // as an option. It fails when the option stands last.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string number;
    if (arg == "--tqnetd") {
      if (!value(options.tqnetd)) return false;
    } else if (arg == "--tqpost") {
      if (!value(options.tqpost)) return false;
    } else if (arg == "--tftp-dir") {
      if (!value(options.tftp_dir)) return false;
    } else if (arg == "--tftp-port") {
      if (!value(number)) return false;
      options.tftp_port = std::atoi(number.c_str());
    } else if (arg == "--stages") {
      options.stages = true;
    } else if (arg == "--runs") {
      if (!value(number)) return false;
      // atoi gives 0 for text that is no number; at least one run is kept so that the median has a
      // value. The option changes the small series only, and the large one keeps its 5 runs.
      options.small_runs = std::max(1, std::atoi(number.c_str()));
    } else {
      return false;
    }
  }
  if (options.tqnetd.empty() || options.tqpost.empty()) return false;
  // tqpost runs in a directory of its own.
  for (std::string* path : {&options.tqnetd, &options.tqpost}) {
    // realpath allocates the result when given no buffer, so it is freed below. It also fails for
    // a path that does not exist, which ends in the usage message before any daemon is started.
    char* absolute = realpath(path->c_str(), nullptr);
    if (absolute == nullptr) return false;
    *path = absolute;
    std::free(absolute);
  }
  return true;
}

// Starts the sealed pair, lets a child measure the unsealed one, then opens this process's own
// session and takes uploads, wire and TFTP, the stalled wait, the scan, the listing and the memory
// in turn. The figures are kept in locals and printed together at the end. Returns 1 when the
// set-up fails.
int Run(const Options& options) {
  TempDir dir;
  if (dir.path().empty()) {
    std::fprintf(stderr, "tq_bench: no temporary directory\n");
    return 1;
  }
  // PC01 (this process's station) and PC02 (the recipient) on loopback;
  // PC03 is known to both but down; fillers bring both to 16 peers.
  Daemon a, b;
  a.name = "PC01";
  a.port = FreeUdpPort();
  b.name = "PC02";
  b.port = FreeUdpPort();
  int down_port = FreeUdpPort();
  std::vector<std::pair<std::string, int>> fillers;
  // Gives the thirteen names F03 to F15, each with a port on which the benchmark starts no daemon.
  for (int i = 3; i < kPeers; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "F%02d", i);
    fillers.emplace_back(name, FreeUdpPort());
  }
  // Both daemons get the same list except for its first entry, which is the other one of the pair.
  auto peers_of = [&](const Daemon& other) {
    std::vector<std::pair<std::string, int>> peers{{other.name, other.port}, {"PC03", down_port}};
    peers.insert(peers.end(), fillers.begin(), fillers.end());
    return peers;
  };
  // The LAN key of the sealed pair.
  const std::string key_file = dir / "lan.key";
  {
    FILE* key = std::fopen(key_file.c_str(), "w");
    if (key == nullptr) return 1;
    std::fprintf(key, "5c2e9a41f0b37d68e14c9b2a7f3d5e6081a2b3c4d5e6f708192a3b4c5d6e7f80\n");
    std::fclose(key);
    chmod(key_file.c_str(), 0600);
  }
  // The stage rows: every process of the sealed pair stamps into one file.
  const std::string stage_path = dir / "stages";
  stages::StageFile* stage_file = nullptr;
  if (options.stages) {
    stage_file = MapStageFile(stage_path);
    if (stage_file == nullptr) return 1;
    // Set before the daemons start, because a child gets the environment as it is at the fork.
    setenv("TQ_STAGE_FILE", stage_path.c_str(), 1);
  }
  if (!StartDaemon(options, dir, a, peers_of(b), key_file) ||
      !StartDaemon(options, dir, b, peers_of(a), key_file)) {
    std::fprintf(stderr, "tq_bench: the station daemons did not start (logs in %s)\n",
                 dir.path().c_str());
    // If the first daemon failed, the second was never tried and its pid is still -1, which Stop
    // ignores.
    Stop(a.pid);
    Stop(b.pid);
    return 1;
  }
  std::string small_file = dir / "small.txt", large_file = dir / "large.txt";
  WriteFileOfSize(small_file, kSmallFile);
  WriteFileOfSize(large_file, kLargeFile);

  // Stage mode ends here: its daemons are stopped and none of the other measurements is made.
  if (options.stages) {
    int code = RunStages(a, b, large_file, *stage_file);
    Stop(a.pid);
    Stop(b.pid);
    return code;
  }

  // ---- The daemon path, unsealed: a pair of its own, measured in a child
  // that makes its own session before this process has any (and so before
  // it has threads).
  DaemonPathFigures unsealed;
  {
    Daemon c, d;
    c.name = "PC01";
    c.port = FreeUdpPort();
    d.name = "PC02";
    d.port = FreeUdpPort();
    c.name = "PC01";
    // Declared inside the block, so it is removed at the end of it, after both daemons of this
    // pair have been stopped.
    TempDir plain_dir;
    if (StartDaemon(options, plain_dir, c, {{d.name, d.port}}, "") &&
        StartDaemon(options, plain_dir, d, {{c.name, c.port}}, "")) {
      // If either daemon did not start, `unsealed` keeps its defaults and the row reads "n/a".
      unsealed = MeasureInChild(options, c, d, small_file, large_file);
    }
    Stop(c.pid);
    Stop(d.pid);
  }

  QuietConsole quiet;
  InstallConsole(&quiet);
  // From here on this process speaks as PC01 of the sealed pair.
  setenv("TQNET_DEVICE", a.device.c_str(), 1);
  // The status query, as start-up makes it: from here on commands take the
  // driver's entry routines.
  static DriverStatus status_record;
  status_record.fill(0);
  if (LanCall(kLanStatus, FarAddressOf(status_record.data()), FarAddress{}) != 0) {
    std::fprintf(stderr, "tq_bench: the status query failed\n");
    Stop(a.pid);
    Stop(b.pid);
    return 1;
  }
  TickCounterAddress = LoadFarAddress(&status_record[kStatusTickCounterOffset]);

  // Every run writes a mail of its own name: the file service takes a mail
  // that repeats a recent upload's name and bytes for a duplicate of it.
  int mail_number = 0;
  // One counter serves all series in this process: with the default runs, 3 for the warm-up, 15
  // small and 5 large uploads use the numbers 0 to 22.
  auto next_remote = [&]() {
    return b.mailbox + "/" + MailFileName(unsigned(mail_number++ % 0x1000));
  };

  // ---- Uploads through UploadMailFile.
  auto upload = [&](const std::string& file) {
    return [&, file](int) {
      const std::string remote = next_remote();
      double start = NowSeconds();
      int16_t result = UploadMailFile(b.name.c_str(), file.c_str(), remote.c_str());
      double t = NowSeconds() - start;
      EmptyDirectory(b.mailbox);
      return result == 0 ? t : -1;
    };
  };
  // ---- TFTP: curl to tftpd-hpa, curl's own transfer time.
  const bool with_tftp = options.tftp_port > 0 && !options.tftp_dir.empty();
  auto tftp = [&](const std::string& file, size_t size) {
    return [&, file, size](int run) {
      // Size and run make the name, such as up65536-0, so the small and the large series cannot
      // meet in one file.
      std::string name = "up" + std::to_string(size) + "-" + std::to_string(run);
      std::string url = "tftp://127.0.0.1:" + std::to_string(options.tftp_port) + "/" + name;
      // A run that failed (a datagram curl gave up on, on a loaded
      // machine) is made once more before the row is given up, and says
      // why.
      for (int attempt = 0; attempt < 2; ++attempt) {
        std::string out;
        // -sS hides the progress meter but keeps error messages. After a good run the output is
        // therefore the time alone, which atof reads below; after a bad one it is the reason that
        // gets printed.
        bool ok = RunCaptured({"curl", "-sS", "-T", file, "--tftp-blksize", "1024", "-w",
                               "%{time_total}", url},
                              out, 60);
        struct stat st {};
        std::string arrived = options.tftp_dir + "/" + name;
        // Exit code 0 is not enough: the file must also have arrived in the server's directory at
        // its full size.
        ok = ok && stat(arrived.c_str(), &st) == 0 && size_t(st.st_size) == size;
        // Removed after a failure as well, so the second attempt cannot be judged by what the
        // first one left.
        unlink(arrived.c_str());
        if (ok) return std::atof(out.c_str());
        std::fprintf(stderr, "tq_bench: curl's TFTP upload of %zu bytes failed: %s\n", size, out.c_str());
      }
      // Written as a double because a lambda without a declared return type needs the same type
      // from each return, and atof gives a double.
      return -1.0;
    };
  };

  // ---- Ours, the wire and TFTP.  The 4 MiB runs of the three take turns,
  // so that the load of a shared machine, which changes from second to
  // second, weighs on all three rows alike and their ratios hold.
  Rate ours_small, ours_large, wire_small, wire_large, tftp_small, tftp_large;
  double client_per_block = 0, a_per_block = 0, b_per_block = 0;
  {
    // Lives in this block only, so the echo process is gone before the stalled wait and the later
    // measurements begin.
    WireEcho echo;
    const bool with_wire = echo.Start();
    Measure(kSmallFile, 3, upload(small_file));  // warm-up
    ours_small = Measure(kSmallFile, options.small_runs, upload(small_file));
    if (with_wire) {
      // Long enough for the scheduler to settle the two processes where it
      // keeps them, as it has the daemons by now.
      echo.Run(BlocksOf(kLargeFile) * 2);
      wire_small = Measure(kSmallFile, options.small_runs,
                           [&](int) { return echo.Run(BlocksOf(kSmallFile)); });
    }
    if (with_tftp) tftp_small = Measure(kSmallFile, options.small_runs, tftp(small_file, kSmallFile));
    std::vector<double> ours_t, wire_t, tftp_t;
    long client_switches = 0, a_switches = 0, b_switches = 0;
    // The wire and TFTP start as failed when they are not available, and after one bad run they
    // are not tried again. Our own uploads carry on, but a single failure still empties the row.
    bool ours_ok = true, wire_ok = with_wire, tftp_ok = with_tftp;
    auto run_ours = upload(large_file);
    auto run_tftp = tftp(large_file, kLargeFile);
    for (int run = 0; run < options.large_runs; ++run) {
      // The counters are read right around our upload and the differences added up, so the wire's
      // and TFTP's turns in between do not count as wake-ups of the upload.
      long c0 = ProcessContextSwitches(), a0 = ContextSwitches(a.pid), b0 = ContextSwitches(b.pid);
      double t = run_ours(run);
      client_switches += ProcessContextSwitches() - c0;
      a_switches += ContextSwitches(a.pid) - a0;
      b_switches += ContextSwitches(b.pid) - b0;
      ours_ok = ours_ok && t >= 0;
      ours_t.push_back(t);
      if (wire_ok) {
        t = echo.Run(BlocksOf(kLargeFile));
        wire_ok = t >= 0;
        wire_t.push_back(t);
      }
      if (tftp_ok) {
        t = run_tftp(run);
        tftp_ok = t >= 0;
        tftp_t.push_back(t);
      }
    }
    // Does what Measure does at its end; Measure itself cannot be used, as it would make all runs
    // of one kind in a row.
    auto rate = [&](bool ok, const std::vector<double>& times) {
      return ok ? Rate{true, Median(times), BlocksOf(kLargeFile), kLargeFile} : Rate{};
    };
    ours_large = rate(ours_ok, ours_t);
    wire_large = rate(wire_ok, wire_t);
    tftp_large = rate(tftp_ok, tftp_t);
    double blocks_timed = double(BlocksOf(kLargeFile)) * options.large_runs;
    client_per_block = double(client_switches) / blocks_timed;
    a_per_block = double(a_switches) / blocks_timed;
    b_per_block = double(b_switches) / blocks_timed;
  }

  // ---- A stalled wait: a listing of the station that is down runs out its
  // first request and three repeats, 20 ticks each.
  double stall_cpu = ProcessCpuSeconds(), stall_wall = NowSeconds();
  long stall_switches = ProcessContextSwitches();
  std::string down_pattern = dir / "MLBOXFIL.*";
  int16_t stall_result = ListRemoteMailbox("PC03", down_pattern.c_str());
  // The variable held the starting time and now holds the time elapsed; the CPU time and the
  // switches below are turned round in the same way.
  stall_wall = NowSeconds() - stall_wall;
  stall_cpu = ProcessCpuSeconds() - stall_cpu;
  stall_switches = ProcessContextSwitches() - stall_switches;
  // CPU seconds per wall second: 0.004 s of CPU in 4 s gives 0.001, printed as 0.100 %. A process
  // that slept through the wait comes out near zero.
  double stall_share = stall_cpu / stall_wall;

  // ---- ScanMailbox over 255 mails of a local mailbox.
  std::string scan_dir = dir / "scan";
  mkdir(scan_dir.c_str(), 0700);
  WriteMailFiles(scan_dir, kScanMails);
  // The scan is given its directory with a closing slash, while WriteMailFiles adds one itself and
  // gets the name without.
  std::string scan_path = scan_dir + "/";
  std::vector<double> scan_times;
  bool scan_ok = true;
  for (int i = 0; i < 50; ++i) {
    double start = NowSeconds();
    uint16_t kept = ScanMailbox(ScanUnread | ScanNew, scan_path.c_str());
    scan_times.push_back(NowSeconds() - start);
    // A scan that found another number of mails still leaves its time in the median, but the table
    // then says "(wrong count)" in place of a verdict.
    scan_ok = scan_ok && kept != 0 && MailboxCount == kScanMails;
  }
  double scan_ms = Median(scan_times) * 1e3;

  // ---- ListRemoteMailbox of 4000 mails in the recipient's mailbox.
  WriteMailFiles(b.mailbox, kListedMails);
  // The uploads emptied this mailbox after each run, so the listing should find exactly the 4000
  // mails just written; the check on FreeMailboxNo below relies on that.
  std::string pattern = b.mailbox + "/MLBOXFIL.*";
  std::vector<double> list_times;
  bool list_ok = true;
  for (int i = 0; i < 7; ++i) {
    double start = NowSeconds();
    int16_t result = ListRemoteMailbox(b.name.c_str(), pattern.c_str());
    list_times.push_back(NowSeconds() - start);
    list_ok = list_ok && result == 0 && FreeMailboxNo == kListedMails;
  }
  double list_ms = Median(list_times) * 1e3;

  // ---- Resident memory.
  // tqpost sends a 4 MiB mail (its header and the document) to PC02 from
  // its menu, sealed: in the C locale, and in a UTF-8 one, where its console
  // converts through iconv.
  ProgramMemory tqpost_c = TqpostSealedUpload({options.tqpost, dir / "post", a.name, a.mailbox, b.name,
                                               b.mailbox, a.device, "C"}, kLargeFile - kMailHeaderSize);
  // The document is shorter by the size of the header, so that the mail as a whole comes to 4 MiB.
  // Each locale gets a directory of its own.
  ProgramMemory tqpost_utf8 = TqpostSealedUpload({options.tqpost, dir / "post-utf8", a.name, a.mailbox,
                                                  b.name, b.mailbox, a.device, "C.UTF-8"},
                                                 kLargeFile - kMailHeaderSize);
  // A mail that was not delivered counts as -1, so its memory figure cannot win the comparison. If
  // neither arrived, the larger is -1 too and the table says "(not delivered)".
  long c_kib = tqpost_c.delivered ? tqpost_c.peak_kib : -1;
  long utf8_kib = tqpost_utf8.delivered ? tqpost_utf8.peak_kib : -1;
  const ProgramMemory& tqpost = utf8_kib >= c_kib ? tqpost_utf8 : tqpost_c;
  long tqpost_kib = std::max(c_kib, utf8_kib);
  // Read while the daemons still run, as the status entry goes away with the process. The peak
  // covers all they have done since their start, the listing and the mails from tqpost included.
  long a_kib = PeakResidentKiB(a.pid), b_kib = PeakResidentKiB(b.pid);

  // ---- The table.
  std::printf("\nTQPOST block path on loopback (1024-byte blocks, median of %d / %d runs)\n\n",
              options.small_runs, options.large_runs);
  // The counts 65 and 4097 are fixed text here; a change of the file sizes or of kBlock has to be
  // carried over by hand.
  std::printf("  %-30s %28s | %28s\n", "", "64 KiB file (65 blocks)", "4 MiB file (4097 blocks)");
  std::printf("  %-30s %9s %8s %9s | %9s %8s %9s\n", "", "blocks/s", "MB/s", "us/block", "blocks/s",
              "MB/s", "us/block");
  PrintRateRow("UploadMailFile, sealed (direct)", ours_small, ours_large);
  PrintRateRow("UploadMailFile, unsealed (daemon)", unsealed.small, unsealed.large);
  PrintRateRow("UDP ping-pong (the wire)", wire_small, wire_large);
  PrintRateRow("curl TFTP -> tftpd-hpa", tftp_small, tftp_large);
  // Both columns are held to the same target, since a fixed cost per upload weighs more on 65
  // blocks than on 4097.
  std::printf("  %-30s %28s | %28s\n", "ours / wire (target >= 0.75)",
              Ratio(ours_small, wire_small, 0.75, true).c_str(),
              Ratio(ours_large, wire_large, 0.75, true).c_str());
  std::printf("  %-30s %28s | %28s\n", "ours / TFTP (target >= 0.9)",
              Ratio(ours_small, tftp_small, 0.9, true).c_str(),
              Ratio(ours_large, tftp_large, 0.9, true).c_str());
  std::printf("  wake-ups per block (context switches, 4 MiB), sealed: program %.2f, its tqnetd %.2f, "
              "peer tqnetd %.2f\n",
              client_per_block, a_per_block, b_per_block);
  std::printf("  wake-ups per block (context switches, 4 MiB), unsealed: program %.2f, its tqnetd %.2f, "
              "peer tqnetd %.2f\n\n",
              unsealed.program, unsealed.own_daemon, unsealed.peer_daemon);

  std::printf("  %-52s %14s  %s\n", "measure", "value", "target");
  char value[64];
  // `value` is one buffer used again for each row, so each figure has to be printed before the
  // next is formatted.
  std::snprintf(value, sizeof value, "%.3f %%", stall_share * 100);
  // The CPU share is judged only if the listing really timed out. A quick answer or another error
  // would not have tested the wait.
  std::printf("  %-52s %14s  < 1 %% of a core %s\n", "stalled wait: CPU per wall second, peer down",
              value, stall_result == kDeliveryTimedOut ? Mark(stall_share < 0.01) : "(listing did not time out)");
  std::printf("    (%.2f s wall, %.4f s CPU, %ld context switches, result %d)\n", stall_wall,
              stall_cpu, stall_switches, stall_result);
  std::snprintf(value, sizeof value, "%.3f ms", scan_ms);
  std::printf("  %-52s %14s  < 3 ms %s\n", "ScanMailbox, 255 mails", value,
              scan_ok ? Mark(scan_ms < 3) : "(wrong count)");
  std::snprintf(value, sizeof value, "%.2f ms", list_ms);
  std::printf("  %-52s %14s  < 100 ms %s\n", "ListRemoteMailbox, 4000 mails", value,
              list_ok ? Mark(list_ms < 100) : "(wrong result)");
  std::snprintf(value, sizeof value, "%.2f MiB", double(tqpost_kib) / 1024);
  std::printf("  %-52s %14s  < 4 MiB %s\n", "peak resident memory: tqpost, sealed 4 MiB mail (larger)",
              tqpost_kib > 0 ? value : "n/a", tqpost_kib > 0 ? Mark(tqpost_kib < 4096) : "(not delivered)");
  // Cuts to four characters and does not round: 3539 KiB is 3.456 MiB and shows as "3.45 MiB".
  auto mib = [](long kib) { return kib > 0 ? std::to_string(double(kib) / 1024).substr(0, 4) + " MiB" : std::string("n/a"); };
  std::printf("    (LANG=C %s, LANG=C.UTF-8 %s)\n", mib(c_kib).c_str(), mib(utf8_kib).c_str());
  std::snprintf(value, sizeof value, "%.2f MiB", double(std::max(a_kib, b_kib)) / 1024);
  // The limit is in KiB: 8192 stands for 8 MiB, and the larger of the two daemons is held to it.
  std::printf("  %-52s %14s  < 8 MiB %s\n", "peak resident memory: tqnetd, 16 peers (larger)",
              value, Mark(std::max(a_kib, b_kib) < 8192));
  std::printf("    (sender's daemon %.2f MiB, recipient's %.2f MiB; this process %.2f MiB)\n",
              double(a_kib) / 1024, double(b_kib) / 1024,
              double(PeakResidentKiB(getpid())) / 1024);
  std::printf("    tqpost (the larger) maps: %s\n    its resident KiB at the end: %s\n",
              tqpost.mapped.c_str(), tqpost.resident.c_str());
  // Looks up the mappings by pid, so it too has to come before the daemons are stopped.
  std::printf("    tqnetd maps: %s\n    recipient's tqnetd resident KiB: %s\n\n",
              MappedLibraries(b.pid).c_str(), ResidentByMapping(b.pid).c_str());

  // The daemons end before `dir` goes out of scope and removes their mailboxes and logs.
  Stop(a.pid);
  Stop(b.pid);
  // A row marked MISS does not change the exit code; a caller who wants the verdicts has to read
  // the table.
  return 0;
}

}  // namespace
}  // namespace tq::bench

int main(int argc, char** argv) {
  // Taken before the normal parsing, which insists on the two program paths. It counts only as the
  // sole argument, and prints -1 when no port could be had.
  if (argc == 2 && std::strcmp(argv[1], "--free-port") == 0) {
    std::printf("%d\n", tq::bench::FreeUdpPort());
    return 0;
  }
  tq::bench::Options options;
  if (!tq::bench::ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: tq_bench --tqnetd PATH --tqpost PATH [--tftp-port N --tftp-dir DIR] "
                 "[--runs N]\n       tq_bench --free-port\n");
    // 2 stands for a wrong command line, apart from the 1 that Run returns for a failed set-up.
    return 2;
  }
  return tq::bench::Run(options);
}
