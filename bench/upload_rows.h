// The upload rows of tq_bench's table: ours sealed and unsealed, the two
// ping-pongs, TFTP and tqpost from its menu, idle and then on one CPU
// beside a CPU-bound process, with the CPU per MiB and the wake-ups per
// block of each.  The runs of every row take turns, so that the load of a
// shared machine, which changes from second to second, weighs on all rows
// alike and their ratios hold.
#ifndef TQ_BENCH_UPLOAD_ROWS_H_
#define TQ_BENCH_UPLOAD_ROWS_H_

#include <array>
#include <string>
#include <vector>

#include "bench/bench_station.h"
#include "bench/bench_table.h"
#include "bench/menu_send.h"
#include "bench/tftp_upload.h"

namespace tq::bench {

struct UploadSetting {
  int small_runs = 15;  // of the 64 KiB column
  int large_runs = 5;   // of the 4 and 16 MiB columns
  int cpu = -1;         // of the busy-CPU rows; -1: none
  TftpServer tftp, tftp_pinned;
  ProgramSetting program;  // tqpost, sending through the sealed pair
};

// CPU seconds over the idle 4 and 16 MiB runs of a row, by process.
struct CpuTally {
  double program = 0, own_daemon = 0, peer_daemon = 0;  // TFTP: curl, tftpd and its child
  double mebibytes = 0;
  // Milliseconds per MiB, -1 when nothing was counted.
  double PerMiB(double seconds) const { return mebibytes > 0 ? seconds / mebibytes * 1e3 : -1; }
  double Total() const { return program + own_daemon + peer_daemon; }
};

// Context switches per block over the idle 4 MiB runs of a row, by
// process (a ping-pong: client and server).
struct SwitchTally {
  double program = 0, own_daemon = 0, peer_daemon = 0;
  double blocks = 0;
  double Per(double count) const { return blocks > 0 ? count / blocks : 0; }
};

struct UploadRows {
  double round_trip = -1;  // seconds: a small datagram's blocking round trip
  size_t round_trip_runs = 0;
  Row ours, plain, wire, spin, tftp, menu;                        // idle
  Row pinned_ours, pinned_plain, pinned_wire, pinned_spin, pinned_tftp;  // on one CPU
  int pinned_runs = 0;
  bool pinned_all = false;  // every process of the rows could be pinned
  CpuTally ours_cpu, plain_cpu, tftp_cpu;
  bool tftp_server_known = false;  // the server's process was known, and each transfer's child
  SwitchTally ours_switches, plain_switches, wire_switches;
  std::array<std::vector<double>, kColumns> menu_composing{};  // seconds before its first block
  std::array<long, kColumns> menu_peak_kib{-1, -1, -1};  // tqpost's largest, by column
  MenuSend menu_memory;  // the 4 MiB send of that peak
};

// Measures every row.  `files` holds a file of each column's size; a and b
// are the sealed pair, c and d the unsealed one.  Call it while this
// process has no threads: it forks the rows' processes.
UploadRows MeasureUploadRows(const UploadSetting& setting, const Station& a, const Station& b, const Station& c,
                             const Station& d, const std::vector<std::string>& files);

// The machine's line and the rows with their target lines.
void PrintUploadRows(const UploadRows& rows, const UploadSetting& setting);

}  // namespace tq::bench

#endif  // TQ_BENCH_UPLOAD_ROWS_H_
