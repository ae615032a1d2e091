/*
 * Measures the upload rows and prints them. Each row is paired with a closure that makes one run
 * of one column and returns its seconds per block; TakeTurns interleaves these closures, and the
 * idle runs of the larger files also feed the CPU and context-switch tallies. MeasureUploadRows
 * first makes the idle runs, then pins the processes to one CPU beside a spinning process and
 * reuses the same closures with `pinned` set. PrintUploadRows only formats what was gathered.
 */
#include "bench/upload_rows.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <utility>

#include "bench/bench_support.h"
#include "bench/cpu_pinning.h"
#include "bench/ping_pong.h"
#include "bench/uploader_process.h"
#include "wire/mail_header.h"

namespace tq::bench {
namespace {

// A block's request (header and data) and its reply, as ours are.
constexpr size_t kRequestBytes = 82 + 1024;
constexpr size_t kReplyBytes = 82;
// The machine's round trip: a small datagram each way.
constexpr size_t kSmallDatagram = 64;
constexpr size_t kRoundTripRounds = 2000;
// The busy-CPU rows: at most this many runs, and no further run once they
// have taken this long (a slow path still ends in a few minutes); a
// ping-pong run there stops after its limit, and gives its time per round.
constexpr int kPinnedRuns = 3;
constexpr double kPinnedBudgetSeconds = 60;
// Both limits are in seconds for one ping-pong run.
constexpr double kPinnedPingPongLimit = 3;
constexpr double kIdlePingPongLimit = 20;

const std::vector<size_t> kAllColumns = {k64KiB, k4MiB, k16MiB};
const std::vector<size_t> kLargeColumns = {k4MiB, k16MiB};
// These masks serve both as the columns a row measures and, assigned to `failed`, as the columns
// it has given up.
constexpr std::array<bool, kColumns> kEvery = {true, true, true};
constexpr std::array<bool, kColumns> kLarge = {false, true, true};

// A row's run of one column, pinned or not.
using RunOnce = std::function<Sample(size_t column, bool pinned)>;
// The row is not owned: it must outlive the entry.
struct Entry {
  Row* row;
  RunOnce run;
};

// Every entry's run of every column in turn, `runs` times; after the first
// round none more once `budget_seconds` have passed.  The rounds made.
int TakeTurns(const std::vector<Entry>& entries, const std::vector<size_t>& columns, int runs,
              bool pinned, double budget_seconds) {
  const double start = NowSeconds();
  int done = 0;
  for (; done < runs; ++done) {
    // Checked only between rounds, so a round once begun is finished and every row gets the same
    // number of turns. With 3 runs, a budget of 60 s and rounds of 35 s, the second round starts
    // at 35 s, ends at 70 s, and 2 is returned.
    if (done > 0 && NowSeconds() - start > budget_seconds) break;
    // The entries are the inner loop, so the rows' runs of one column lie next to each other in
    // time and meet a similar load.
    for (size_t c : columns) {
      for (const Entry& e : entries) {
        // A column the row does not measure, or has already failed, costs no further time.
        if (e.row->measured[c] && !e.row->failed[c]) e.row->Add(c, e.run(c, pinned));
      }
    }
  }
  return done;
}

double MebibytesOf(size_t column) { return double(kFileSize[column]) / (1024 * 1024); }

// The closure copies the pointers, not what they point to, so all of it must live as long as the
// closure. The mail number is shared by both upload rows and the warm-ups, so no two uploads get
// the same one.
RunOnce Uploads(UploaderProcess* uploader, const Station* own, const Station* peer, unsigned* mail_number,
                CpuTally* cpu, SwitchTally* switches) {
  return [=](size_t column, bool pinned) {
    // The daemons' counters run for the life of the process, so they are read before and after and
    // only the difference is counted.
    const double own_cpu = ProcessCpuSeconds(own->pid), peer_cpu = ProcessCpuSeconds(peer->pid);
    const long own_switches = ContextSwitches(own->pid), peer_switches = ContextSwitches(peer->pid);
    const UploadRun run = uploader->Upload(column, (*mail_number)++);
    const double blocks = double(BlocksOf(kFileSize[column]));
    // Seconds and mebibytes are added together or not at all, which keeps their quotient right
    // when a run fails. Five good runs each of 4 and 16 MiB make 100 MiB; 0.5 s of CPU over them
    // is 5 ms per MiB.
    if (run.ok && !pinned && column != k64KiB) {
      cpu->program += run.cpu_seconds;
      cpu->own_daemon += ProcessCpuSeconds(own->pid) - own_cpu;
      cpu->peer_daemon += ProcessCpuSeconds(peer->pid) - peer_cpu;
      cpu->mebibytes += MebibytesOf(column);
    }
    // Switches are counted for one column only, so their divisor is the blocks of the 4 MiB runs
    // and not the mebibytes above.
    if (run.ok && !pinned && column == k4MiB) {
      switches->program += double(run.switches);
      switches->own_daemon += double(ContextSwitches(own->pid) - own_switches);
      switches->peer_daemon += double(ContextSwitches(peer->pid) - peer_switches);
      switches->blocks += blocks;
    }
    return Sample{run.ok, run.seconds / blocks, false};
  };
}

// A round stands for a block: request one way, reply the other. `switches` may be null, as it is
// for the busy-polling pair, and then nothing is tallied.
RunOnce Exchanges(PingPong* pair, SwitchTally* switches) {
  return [=](size_t column, bool pinned) {
    const size_t blocks = BlocksOf(kFileSize[column]);
    const long server_switches = ContextSwitches(pair->server());
    const PingPongRun run =
        pair->Exchange(blocks, kRequestBytes, kReplyBytes, pinned ? kPinnedPingPongLimit : kIdlePingPongLimit);
    if (run.ok && switches != nullptr && !pinned && column == k4MiB) {
      // The client is counted as the program and the server as the peer daemon; own_daemon stays
      // 0, as there is no process between the two.
      switches->program += double(run.client_switches);
      switches->peer_daemon += double(ContextSwitches(pair->server()) - server_switches);
      switches->blocks += double(run.rounds);
    }
    // Divided by the rounds really made, since the time limit may stop a run early: 2500 rounds in
    // 3 s give 1.2 ms a round. Fewer rounds than blocks sets the time-limited flag, and a failed
    // run avoids the division.
    return Sample{run.ok, run.ok ? run.seconds / double(run.rounds) : 0, run.rounds < blocks};
  };
}

RunOnce TftpUploads(const UploadSetting* setting, const std::vector<std::string>* files, CpuTally* cpu,
                    bool* server_known) {
  // The counter is on the heap because the closure's call operator is const and the closure is
  // copied for the pinned rows: all copies draw from one sequence, up0, up1 and so on, and no name
  // comes twice.
  auto number = std::make_shared<int>(0);
  return [=](size_t column, bool pinned) {
    // Idle and pinned runs use different servers; curl itself is given the CPU as an argument for
    // a pinned run.
    const TftpServer& server = pinned ? setting->tftp_pinned : setting->tftp;
    const std::string name = "up" + std::to_string((*number)++);
    const TftpRun run =
        UploadByTftp(server, (*files)[column], kFileSize[column], name, pinned ? setting->cpu : -1);
    if (run.ok && !pinned && column != k64KiB) {
      cpu->program += run.curl_cpu;
      // An unknown server time comes as -1 and makes this sum useless. The flag below then drops
      // and never rises again, and the printing shows n/a in place of the sum.
      cpu->own_daemon += run.server_cpu;
      *server_known = *server_known && run.server_cpu >= 0;
      cpu->mebibytes += MebibytesOf(column);
    }
    return Sample{run.ok, run.seconds / double(BlocksOf(kFileSize[column])), false};
  };
}

RunOnce MenuSends(const UploadSetting* setting, const Station* recipient, UploadRows* rows) {
  // Done once, when the closure is built. If it fails, every run returns a default Sample without
  // starting the program.
  const bool ready = PrepareProgramHome(setting->program);
  auto number = std::make_shared<int>(0);
  return [=](size_t column, bool) {
    // The mail is the header and the document: as many blocks as the
    // uploads of that size.  Every send's first line differs, or the
    // recipient would take the mail for a repeat of the last.
    const std::string document = "DOC" + std::to_string(column) + ".TXT";
    // The header's size is taken off, so that header and document together have the column's size.
    if (!ready || !WriteFileOfSize(setting->program.home + "/" + document, kFileSize[column] - kMailHeaderSize,
                                   "Mail " + std::to_string((*number)++) + "\r\n")) {
      return Sample{};
    }
    MenuSend sent = SendFromMenu(setting->program, document);
    // Emptied whether or not the mail arrived, so that it is not there for the next send.
    EmptyDirectory(recipient->mailbox);
    if (sent.delivered) rows->menu_composing[column].push_back(sent.composing);
    if (sent.delivered && sent.peak_kib > rows->menu_peak_kib[column]) {
      // The peak is kept per column, but the full record only for 4 MiB, and it is replaced only
      // by a send with a larger peak.
      rows->menu_peak_kib[column] = sent.peak_kib;
      if (column == k4MiB) rows->menu_memory = sent;
    }
    // The pinned flag is ignored: this row has no pinned counterpart.
    return Sample{sent.delivered, sent.seconds / double(BlocksOf(kFileSize[column])), false};
  };
}

// Text beyond 47 characters is cut off, not overrun.
std::string Figure(const char* format, double value) {
  char text[48];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

// The order matters: the helper processes exist before any timing, the idle rows come before the
// pinned ones that copy them, and unpinning follows the last pinned run. A row that cannot run is
// marked failed and the others go on.
UploadRows MeasureUploadRows(const UploadSetting& setting, const Station& a, const Station& b, const Station& c,
                             const Station& d, const std::vector<std::string>& files) {
  UploadRows rows;
  UploaderProcess sealed(a.device, b.name, b.mailbox, files);
  UploaderProcess unsealed(c.device, d.name, d.mailbox, files);
  PingPong blocking(PingPongWait::kBlocking);
  PingPong busy(PingPongWait::kBusyPolling);

  // The machine: a small datagram's blocking round trip.
  std::vector<double> round_trips;
  blocking.Exchange(kRoundTripRounds, kSmallDatagram, kSmallDatagram, kIdlePingPongLimit);  // warm-up
  for (int i = 0; i < 5; ++i) {
    const PingPongRun run = blocking.Exchange(kRoundTripRounds, kSmallDatagram, kSmallDatagram, kIdlePingPongLimit);
    if (run.ok) round_trips.push_back(run.seconds / double(run.rounds));
  }
  // Failed exchanges are left out of the median; with none left, -1 is printed as n/a.
  rows.round_trip = round_trips.empty() ? -1 : Median(round_trips);
  rows.round_trip_runs = round_trips.size();

  rows.ours = {"UploadMailFile, sealed (session socket)", kEvery};
  rows.plain = {"UploadMailFile, unsealed (daemon)", kEvery};
  rows.wire = {"UDP ping-pong, blocking (the wire)", kEvery};
  rows.spin = {"UDP ping-pong, busy-polling", kEvery};
  rows.tftp = {"curl TFTP -> tftpd-hpa", kEvery};
  rows.menu = {"tqpost from its menu, sealed", kLarge};
  // The menu row sends through the same sealed pair, so it fails along with the sealed uploads.
  if (!sealed.Attached()) rows.ours.failed = rows.menu.failed = kEvery;
  if (!unsealed.Attached()) rows.plain.failed = kEvery;
  if (!setting.tftp.Usable()) rows.tftp.failed = kEvery;
  rows.tftp_server_known = setting.tftp.pid > 0;

  unsigned mail_number = 0;
  // These entries point into `rows` and other locals of this function, so they must not be kept
  // after it returns. The first five stand in the order of the pinned list below.
  const std::vector<Entry> idle{
      {&rows.ours, Uploads(&sealed, &a, &b, &mail_number, &rows.ours_cpu, &rows.ours_switches)},
      {&rows.plain, Uploads(&unsealed, &c, &d, &mail_number, &rows.plain_cpu, &rows.plain_switches)},
      {&rows.wire, Exchanges(&blocking, &rows.wire_switches)},
      {&rows.spin, Exchanges(&busy, nullptr)},
      {&rows.tftp, TftpUploads(&setting, &files, &rows.tftp_cpu, &rows.tftp_server_known)},
      {&rows.menu, MenuSends(&setting, &b, &rows)}};
  // Warm-ups: the caches, and long enough for the scheduler to settle the
  // ping-pong's processes where it keeps them, as it has the daemons by
  // now.
  for (int i = 0; i < 3; ++i) {
    sealed.Upload(k64KiB, mail_number++);
    unsealed.Upload(k64KiB, mail_number++);
  }
  blocking.Exchange(BlocksOf(kFileSize[k4MiB]) * 2, kRequestBytes, kReplyBytes, kIdlePingPongLimit);
  busy.Exchange(BlocksOf(kFileSize[k4MiB]) * 2, kRequestBytes, kReplyBytes, kIdlePingPongLimit);
  // A budget of 1e9 seconds is in effect none: every idle round is made. The menu row sits this
  // column out, as its mask leaves out 64 KiB.
  TakeTurns(idle, {k64KiB}, setting.small_runs, false, 1e9);
  TakeTurns(idle, kLargeColumns, setting.large_runs, false, 1e9);

  // The same rows but tqpost's, on one CPU beside a CPU-bound process.
  Row* const pinned[] = {&rows.pinned_ours, &rows.pinned_plain, &rows.pinned_wire, &rows.pinned_spin,
                         &rows.pinned_tftp};
  std::vector<Entry> on_one_cpu;
  // Pairs by index, so `pinned` and `idle` must keep the same order; the menu entry, the last, is
  // not reached. Copying the row carries over its label and its failed columns, so a column that
  // failed idle is not tried again, while the idle samples are cleared.
  for (size_t i = 0; i < std::size(pinned); ++i) {
    *pinned[i] = *idle[i].row;
    pinned[i]->runs = {};
    pinned[i]->time_limited = {};
    pinned[i]->measured = kLarge;
    on_one_cpu.push_back({pinned[i], idle[i].run});
  }
  if (!setting.tftp_pinned.Usable()) rows.pinned_tftp.failed = kEvery;
  // The TFTP server is not in this list, since the pinned row has a server of its own.
  const pid_t processes[] = {sealed.pid(),      unsealed.pid(),    a.pid,         b.pid,         c.pid,
                             d.pid,             blocking.client(), blocking.server(), busy.client(), busy.server()};
  rows.pinned_all = setting.cpu >= 0;
  // PinProcess stands before the && so that it is called for every process, even after one has
  // failed.
  for (pid_t pid : processes) rows.pinned_all = PinProcess(pid, setting.cpu) && rows.pinned_all;
  if (rows.pinned_all) {
    // Lives only in this block, so it is gone before the processes are unpinned.
    CpuHog hog(setting.cpu);
    usleep(100000);  // on its CPU
    if (hog.Running()) {
      // With the default of 5 large runs this asks for 3 rounds, and the budget may end them
      // sooner. The rounds really made are kept for the printed heading.
      rows.pinned_runs = TakeTurns(on_one_cpu, kLargeColumns, std::min(setting.large_runs, kPinnedRuns), true,
                                   kPinnedBudgetSeconds);
    }
  }
  // Done even if pinning failed part of the way, as some of the processes may already be pinned.
  for (pid_t pid : processes) UnpinProcess(pid);
  // Zero rounds means that pinning failed, the spinning process did not run, or no runs were asked
  // for; the rows then show as failed in every column.
  if (rows.pinned_runs == 0) {
    for (Row* row : pinned) row->failed = kEvery;
  }
  return rows;
}

void PrintUploadRows(const UploadRows& rows, const UploadSetting& setting) {
  utsname machine{};
  // The struct starts zeroed, so the release prints as an empty string if the call fails.
  uname(&machine);
  std::printf("\nTQPOST block path on loopback (1024-byte blocks; median of %d runs for 64 KiB, %d for 4 and 16 MiB)\n",
              setting.small_runs, setting.large_runs);
  std::printf("  machine: blocking UDP round trip %s us (%zu-byte datagrams, median of %zu x %zu rounds); "
              "%d of %ld CPUs; Linux %s\n",
              rows.round_trip > 0 ? Figure("%.1f", rows.round_trip * 1e6).c_str() : "n/a", kSmallDatagram,
              rows.round_trip_runs, kRoundTripRounds, AllowedCpuCount(), sysconf(_SC_NPROCESSORS_ONLN),
              machine.release);

  PrintHeader("idle", kAllColumns);
  for (const Row* row : {&rows.ours, &rows.plain, &rows.wire, &rows.spin, &rows.tftp, &rows.menu}) {
    PrintRow(*row, kAllColumns);
  }
  PrintTarget({"sealed / blocking ping-pong (>= 0.9)", 0.9, true, kLarge}, kAllColumns, SpeedRatio, rows.ours,
              rows.wire);
  PrintTarget({"sealed / TFTP (>= 1.2)", 1.2, true, kLarge}, kAllColumns, SpeedRatio, rows.ours, rows.tftp);
  // The flag follows the direction of the target: true where the ratio must reach the figure,
  // false here, where the menu's time must stay under it.
  PrintTarget({"tqpost menu time / upload's (<= 1.1)", 1.1, false, kLarge}, kAllColumns, TimeRatio, rows.menu,
              rows.ours);
  // Both medians go into one line, so it is printed only when each size has at least one delivered
  // mail.
  if (!rows.menu_composing[k4MiB].empty() && !rows.menu_composing[k16MiB].empty()) {
    std::printf("  (tqpost's time before its first block, composing the mail and listing the recipient's mailbox:\n"
                "   %.3f s of 4 MiB, %.3f s of 16 MiB)\n",
                Median(rows.menu_composing[k4MiB]), Median(rows.menu_composing[k16MiB]));
  }

  std::printf("\n  Every process of a row (and a process that spins) pinned to CPU %d; median of %d run%s\n",
              setting.cpu, rows.pinned_runs, rows.pinned_runs == 1 ? "" : "s");
  PrintHeader("one CPU beside a CPU-bound process", kLargeColumns);
  for (const Row* row :
       {&rows.pinned_ours, &rows.pinned_plain, &rows.pinned_wire, &rows.pinned_spin, &rows.pinned_tftp}) {
    PrintRow(*row, kLargeColumns);
  }
  PrintTarget({"sealed / TFTP (>= 1, no slower)", 1.0, true, kLarge}, kLargeColumns, SpeedRatio, rows.pinned_ours,
              rows.pinned_tftp);
  bool limited = false;
  // Only the ping-pongs can be cut short by time; the upload closures always pass false for it.
  for (size_t c : kLargeColumns) limited = limited || rows.pinned_wire.time_limited[c] || rows.pinned_spin.time_limited[c];
  if (limited) std::printf("  * the rounds of %.0f s, not the whole file: per round\n", kPinnedPingPongLimit);
  if (!rows.pinned_all) std::printf("  (the processes could not all be pinned to CPU %d)\n", setting.cpu);

  std::printf("\n  CPU per MiB, idle 4 and 16 MiB runs (ms)\n");
  // Any negative value means unknown. Both forms are six characters wide, so the columns stay
  // aligned.
  auto ms = [](double value) { return value >= 0 ? Figure("%6.1f", value) : std::string("   n/a"); };
  // The pairs hold references, so the tallies are read in place and not copied.
  for (const auto& [label, t] : {std::pair<const char*, const CpuTally&>{"ours, sealed:", rows.ours_cpu},
                                 std::pair<const char*, const CpuTally&>{"ours, unsealed:", rows.plain_cpu}}) {
    std::printf("    %-16s program %s + its tqnetd %s + peer tqnetd %s = %s\n", label, ms(t.PerMiB(t.program)).c_str(),
                ms(t.PerMiB(t.own_daemon)).c_str(), ms(t.PerMiB(t.peer_daemon)).c_str(),
                ms(t.PerMiB(t.Total())).c_str());
  }
  const CpuTally& t = rows.tftp_cpu;
  const bool known = rows.tftp_server_known;
  // The whole sum is dropped when the server's part is unknown: curl's time alone would make TFTP
  // look too cheap in the ratio below.
  const double tftp_per_mib = known ? t.PerMiB(t.Total()) : -1;
  std::printf("    %-16s curl %s + tftpd and its transfer child %s = %s\n", "TFTP:", ms(t.PerMiB(t.program)).c_str(),
              ms(known ? t.PerMiB(t.own_daemon) : -1).c_str(), ms(tftp_per_mib).c_str());
  const double ours_per_mib = rows.ours_cpu.PerMiB(rows.ours_cpu.Total());
  // The joined string is a temporary that lives until the printf call is over, so its c_str() is
  // valid there. The mark compares the unrounded values: 12 ms against 15 ms shows 0.80, while a
  // ratio of 1.004 shows as 1.00 and still misses the target.
  std::printf("  %-40s %s\n", "CPU per MiB, sealed / TFTP (<= 1)",
              ours_per_mib > 0 && tftp_per_mib > 0
                  ? (Figure("%.2f ", ours_per_mib / tftp_per_mib) + Mark(ours_per_mib <= tftp_per_mib)).c_str()
                  : "n/a");

  std::printf("\n  wake-ups per block (context switches, idle 4 MiB runs)\n");
  for (const auto& [label, s] :
       {std::pair<const char*, const SwitchTally&>{"ours, sealed:", rows.ours_switches},
        std::pair<const char*, const SwitchTally&>{"ours, unsealed:", rows.plain_switches}}) {
    // Per gives 0 when no blocks were counted, so a row without a good idle 4 MiB run prints 0.00
    // here and not n/a.
    std::printf("    %-20s program %.2f, its tqnetd %.2f, peer tqnetd %.2f\n", label, s.Per(s.program),
                s.Per(s.own_daemon), s.Per(s.peer_daemon));
  }
  // The server's switches are read from peer_daemon, where the ping-pong's closure put them.
  std::printf("    %-20s client %.2f, server %.2f (a round)\n", "blocking ping-pong:",
              rows.wire_switches.Per(rows.wire_switches.program), rows.wire_switches.Per(rows.wire_switches.peer_daemon));
}

}  // namespace tq::bench
