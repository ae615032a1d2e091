// tq_bench: the block path of a mail upload, measured end to end, beside
// the wire's limits and a TFTP peer, idle and on one CPU beside a CPU-bound
// process, with the CPU each costs, tqpost itself sending from its menu
// (bench/upload_rows.h); the idle cost of a stalled wait, the mailbox
// scan, a large remote listing and the resident memory of the programs.
// scripts/bench.sh builds and runs it; it prints one table.
//
//   tq_bench --tqnetd PATH --tqpost PATH [--runs N] [--cpu N]
//            [--tftp-port N --tftp-dir DIR [--tftp-pid PID]
//             [--tftp-pinned-port N [--tftp-pinned-pid PID]]]
//   tq_bench --stages --tqnetd PATH --tqpost PATH
//   tq_bench --free-port        prints a free UDP port on 127.0.0.1
//   tq_bench --last-cpu         prints the last CPU this process may use
//
// The uploads go through UploadMailFile as the program runs it, each pair
// of daemons with a process of its own that attaches as start-up does
// (bench/uploader_process.h): on a LAN sealed with a key it sends every
// block from its session socket to the second daemon
// and its file service and takes the reply itself; a second pair without a
// key measures the daemon path (program, own daemon, peer daemon, own
// daemon again).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_station.h"
#include "bench/bench_support.h"
#include "bench/bench_table.h"
#include "bench/cpu_pinning.h"
#include "bench/menu_send.h"
#include "bench/resident_memory.h"
#include "bench/stage_rows.h"
#include "bench/upload_rows.h"
#include "lan/driver_attach.h"
#include "mailbox/mailbox_scan.h"
#include "platform/console.h"
#include "tests/support/held_port.h"
#include "transfer/packets.h"
#include "transfer/remote_listing.h"
#include "wire/driver_status.h"
#include "wire/mail_header.h"
#include "wire/mail_name.h"

namespace tq::bench {
namespace {

constexpr int kScanMails = 255;
constexpr int kListedMails = 4000;
constexpr int kPeers = 16;

struct Options {
  std::string tqnetd;
  UploadSetting uploads;
  bool stages = false;  // only the stage rows (a build with TQ_STAGE_STAMPS)
};

std::string Figure(const char* format, double value) {
  char text[48];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string MiB(long kib) { return kib > 0 ? Figure("%.2f MiB", double(kib) / 1024) : "n/a"; }

bool ParseOptions(int argc, char** argv, Options& options) {
  UploadSetting& u = options.uploads;
  u.cpu = -1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    auto take = [&]() {
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    if (arg == "--stages") {
      options.stages = true;
    } else if (!take()) {
      return false;
    } else if (arg == "--tqnetd") {
      options.tqnetd = value;
    } else if (arg == "--tqpost") {
      u.program.tqpost = value;
    } else if (arg == "--tftp-dir") {
      u.tftp.directory = u.tftp_pinned.directory = value;
    } else if (arg == "--tftp-port") {
      u.tftp.port = std::atoi(value.c_str());
    } else if (arg == "--tftp-pid") {
      u.tftp.pid = std::atoi(value.c_str());
    } else if (arg == "--tftp-pinned-port") {
      u.tftp_pinned.port = std::atoi(value.c_str());
    } else if (arg == "--tftp-pinned-pid") {
      u.tftp_pinned.pid = std::atoi(value.c_str());
    } else if (arg == "--runs") {
      u.small_runs = u.large_runs = std::max(1, std::atoi(value.c_str()));
    } else if (arg == "--cpu") {
      u.cpu = std::atoi(value.c_str());
    } else {
      return false;
    }
  }
  if (options.tqnetd.empty() || u.program.tqpost.empty()) return false;
  // tqpost runs in a directory of its own.
  for (std::string* path : {&options.tqnetd, &u.program.tqpost}) {
    char* absolute = realpath(path->c_str(), nullptr);
    if (absolute == nullptr) return false;
    *path = absolute;
    std::free(absolute);
  }
  if (u.cpu < 0) u.cpu = LastAllowedCpu();
  return true;
}

bool WriteKeyFile(const std::string& path) {
  FILE* key = std::fopen(path.c_str(), "w");
  if (key == nullptr) return false;
  std::fprintf(key, "5c2e9a41f0b37d68e14c9b2a7f3d5e6081a2b3c4d5e6f708192a3b4c5d6e7f80\n");
  std::fclose(key);
  return chmod(path.c_str(), 0600) == 0;
}

int Run(const Options& options) {
  TempDir dir;
  if (dir.path().empty()) {
    std::fprintf(stderr, "tq_bench: no temporary directory\n");
    return 1;
  }
  // PC01 (the uploading station) and PC02 (the recipient) on loopback,
  // sealed; PC03 is known to both but down; fillers bring both to 16
  // peers.  A second PC01 and PC02 without a key.
  auto station = [](const char* name) {
    Station s;
    s.name = name;
    s.port = testing::FreeUdpPort();
    return s;
  };
  Station a = station("PC01"), b = station("PC02"), c = station("PC01"), d = station("PC02");
  const int down_port = testing::FreeUdpPort();
  std::vector<Peer> fillers;
  for (int i = 3; i < kPeers; ++i) fillers.emplace_back("F" + std::to_string(i / 10) + std::to_string(i % 10),
                                                        testing::FreeUdpPort());
  auto peers_of = [&](const Station& other) {
    std::vector<Peer> peers{{other.name, other.port}, {"PC03", down_port}};
    peers.insert(peers.end(), fillers.begin(), fillers.end());
    return peers;
  };
  const std::string key_file = dir / "lan.key";
  if (!WriteKeyFile(key_file)) return 1;
  // The stage rows: every process of the sealed pair stamps into one file.
  stages::StageFile* stage_file = nullptr;
  if (options.stages) {
    const std::string stage_path = dir / "stages";
    stage_file = MapStageFile(stage_path);
    if (stage_file == nullptr) return 1;
    setenv("TQ_STAGE_FILE", stage_path.c_str(), 1);
  }
  TempDir plain_dir;
  const bool started = StartStation(options.tqnetd, dir, a, peers_of(b), key_file) &&
                       StartStation(options.tqnetd, dir, b, peers_of(a), key_file) &&
                       (options.stages || (StartStation(options.tqnetd, plain_dir, c, {{d.name, d.port}}, "") &&
                                           StartStation(options.tqnetd, plain_dir, d, {{c.name, c.port}}, "")));
  auto stop_stations = [&] {
    for (Station* s : {&a, &b, &c, &d}) Stop(s->pid);
  };
  if (!started) {
    std::fprintf(stderr, "tq_bench: the station daemons did not start (logs in %s and %s)\n", dir.path().c_str(),
                 plain_dir.path().c_str());
    stop_stations();
    return 1;
  }
  std::vector<std::string> files;
  for (size_t column = 0; column < kColumns; ++column) {
    files.push_back(dir / ("file" + std::to_string(column) + ".txt"));
    WriteFileOfSize(files.back(), kFileSize[column]);
  }
  if (options.stages) {
    const int code = PrintStageRows(a, b, files[k4MiB], *stage_file);
    stop_stations();
    return code;
  }

  // The upload rows fork their processes while this one has no threads.
  // tqpost sends from its menu to PC02, sealed, in the C locale: its
  // screen is Shift-JIS bytes.
  UploadSetting uploads = options.uploads;
  ProgramSetting& program = uploads.program;
  program.home = dir / "post";
  program.own_name = a.name;
  program.own_mailbox = a.mailbox;
  program.other_name = b.name;
  program.other_mailbox = b.mailbox;
  program.device = a.device;
  program.locale = "C";
  const UploadRows rows = MeasureUploadRows(uploads, a, b, c, d, files);

  // ---- This process's own session: the measures of the program's other
  // paths.
  QuietConsole quiet;
  InstallConsole(&quiet);
  setenv("TQNET_DEVICE", a.device.c_str(), 1);
  static DriverStatus status;
  const bool attached = AttachLanDriver(status) == 0;

  // A stalled wait: a listing of the station that is down runs out its
  // first request and three repeats, 20 ticks each.
  double stall_cpu = ProcessCpuSeconds(), stall_wall = NowSeconds();
  long stall_switches = ProcessContextSwitches();
  const std::string down_pattern = dir / kMailPattern;
  const int16_t stall_result = attached ? ListRemoteMailbox("PC03", down_pattern.c_str()) : -1;
  stall_wall = NowSeconds() - stall_wall;
  stall_cpu = ProcessCpuSeconds() - stall_cpu;
  stall_switches = ProcessContextSwitches() - stall_switches;
  const double stall_share = stall_cpu / stall_wall;

  // ScanMailbox over 255 mails of a local mailbox.
  const std::string scan_dir = dir / "scan";
  mkdir(scan_dir.c_str(), 0700);
  WriteMailFiles(scan_dir, kScanMails);
  const std::string scan_path = scan_dir + "/";
  std::vector<double> scan_times;
  bool scan_ok = true;
  for (int i = 0; i < 50; ++i) {
    double start = NowSeconds();
    uint16_t kept = ScanMailbox(ScanUnread | ScanNew, scan_path.c_str());
    scan_times.push_back(NowSeconds() - start);
    scan_ok = scan_ok && kept != 0 && MailboxCount == kScanMails;
  }
  const double scan_ms = Median(scan_times) * 1e3;

  // ListRemoteMailbox of 4000 mails in the recipient's mailbox.
  WriteMailFiles(b.mailbox, kListedMails);
  const std::string pattern = b.mailbox + "/" + kMailPattern;
  std::vector<double> list_times;
  bool list_ok = attached;
  for (int i = 0; i < 7 && list_ok; ++i) {
    double start = NowSeconds();
    int16_t result = ListRemoteMailbox(b.name.c_str(), pattern.c_str());
    list_times.push_back(NowSeconds() - start);
    list_ok = list_ok && result == 0 && FreeMailboxNo == kListedMails;
  }
  const double list_ms = Median(list_times) * 1e3;
  EmptyDirectory(b.mailbox);

  // Resident memory: tqpost's peak over a sealed 4 MiB mail, also in a
  // UTF-8 locale, where its console converts through iconv.
  ProgramSetting utf8 = program;
  utf8.home = dir / "post-utf8";
  utf8.locale = "C.UTF-8";
  MenuSend utf8_send;
  if (PrepareProgramHome(utf8) &&
      WriteFileOfSize(utf8.home + "/DOC.TXT", kFileSize[k4MiB] - kMailHeaderSize, "Mail in UTF-8\r\n")) {
    utf8_send = SendFromMenu(utf8, "DOC.TXT");
  }
  const long c_kib = rows.menu_peak_kib[k4MiB];
  const long utf8_kib = utf8_send.delivered ? utf8_send.peak_kib : -1;
  const MenuSend& larger = utf8_kib >= c_kib ? utf8_send : rows.menu_memory;
  const long tqpost_kib = std::max(c_kib, utf8_kib);
  const long a_kib = PeakResidentKiB(a.pid), b_kib = PeakResidentKiB(b.pid);

  // ---- The table.
  PrintUploadRows(rows, uploads);
  std::printf("\n  %-52s %14s  %s\n", "measure", "value", "target");
  std::printf("  %-52s %14s  < 1 %% of a core %s\n", "stalled wait: CPU per wall second, peer down",
              Figure("%.3f %%", stall_share * 100).c_str(),
              stall_result == kDeliveryTimedOut ? Mark(stall_share < 0.01) : "(listing did not time out)");
  std::printf("    (%.2f s wall, %.4f s CPU, %ld context switches, result %d)\n", stall_wall, stall_cpu,
              stall_switches, stall_result);
  std::printf("  %-52s %14s  < 3 ms %s\n", "ScanMailbox, 255 mails", Figure("%.3f ms", scan_ms).c_str(),
              scan_ok ? Mark(scan_ms < 3) : "(wrong count)");
  std::printf("  %-52s %14s  < 100 ms %s\n", "ListRemoteMailbox, 4000 mails", Figure("%.2f ms", list_ms).c_str(),
              list_ok ? Mark(list_ms < 100) : "(wrong result)");
  std::printf("  %-52s %14s  < 4 MiB %s\n", "peak resident memory: tqpost, sealed 4 MiB mail (larger)",
              MiB(tqpost_kib).c_str(), tqpost_kib > 0 ? Mark(tqpost_kib < 4096) : "(not delivered)");
  std::printf("    (LANG=C %s, LANG=C.UTF-8 %s; a 16 MiB mail, LANG=C: %s)\n", MiB(c_kib).c_str(),
              MiB(utf8_kib).c_str(), MiB(rows.menu_peak_kib[k16MiB]).c_str());
  std::printf("  %-52s %14s  < 8 MiB %s\n", "peak resident memory: tqnetd, 16 peers (larger)",
              MiB(std::max(a_kib, b_kib)).c_str(), Mark(std::max(a_kib, b_kib) < 8192));
  std::printf("    (sender's daemon %s, recipient's %s; this process %s)\n", MiB(a_kib).c_str(), MiB(b_kib).c_str(),
              MiB(PeakResidentKiB(getpid())).c_str());
  std::printf("    tqpost (the larger) maps: %s\n    its resident KiB at the end: %s\n", larger.mapped.c_str(),
              larger.resident.c_str());
  std::printf("    tqnetd maps: %s\n    recipient's tqnetd resident KiB: %s\n\n", MappedLibraries(b.pid).c_str(),
              ResidentByMapping(b.pid).c_str());
  std::fflush(stdout);
  stop_stations();
  return 0;
}

}  // namespace
}  // namespace tq::bench

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--free-port") == 0) {
    std::printf("%d\n", tq::testing::FreeUdpPort());
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--last-cpu") == 0) {
    std::printf("%d\n", tq::bench::LastAllowedCpu());
    return 0;
  }
  tq::bench::Options options;
  if (!tq::bench::ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: tq_bench --tqnetd PATH --tqpost PATH [--runs N] [--cpu N]\n"
                 "                [--tftp-port N --tftp-dir DIR [--tftp-pid PID]\n"
                 "                 [--tftp-pinned-port N [--tftp-pinned-pid PID]]]\n"
                 "       tq_bench --stages --tqnetd PATH --tqpost PATH\n"
                 "       tq_bench --free-port | --last-cpu\n");
    return 2;
  }
  return tq::bench::Run(options);
}
