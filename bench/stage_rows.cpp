/*
 * Turns clock readings summed in a shared file into a table of microseconds per block.
 * MapStageFile creates and maps the file; PrintStageRows clears it before each upload, reads the
 * sums and counts back afterwards, and takes the difference of neighbouring points' mean times as
 * a stage. The first upload only warms up; each stage then gets its median over the others. What
 * the stamps do not cover appears as the rest of the end-to-end time.
 */
#include "bench/stage_rows.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_support.h"
#include "bench/bench_table.h"
#include "lan/driver_attach.h"
#include "platform/console.h"
#include "transfer/upload.h"
#include "wire/driver_status.h"
#include "wire/mail_name.h"

namespace tq::bench {

stages::StageFile* MapStageFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // O_TRUNC leaves the file empty, so it is grown to the full struct first: touching a mapped page
  // past the file's end would raise SIGBUS. The new bytes read as zeroes.
  if (fd < 0 || ftruncate(fd, sizeof(stages::StageFile)) != 0) {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  void* page = mmap(nullptr, sizeof(stages::StageFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping outlives its descriptor, so the descriptor is closed whether or not mmap
  // succeeded.
  close(fd);
  return page == MAP_FAILED ? nullptr : static_cast<stages::StageFile*>(page);
}

int PrintStageRows(const Station& a, const Station& b, const std::string& large_file, stages::StageFile& file) {
#ifndef TQ_STAGE_STAMPS
  std::fprintf(stderr, "tq_bench: --stages needs a build with -DTQ_STAGE_STAMPS=ON\n");
  (void)a, (void)b, (void)large_file, (void)file;
  return 2;
#else
  QuietConsole quiet;
  InstallConsole(&quiet);
  setenv("TQNET_DEVICE", a.device.c_str(), 1);
  static DriverStatus status;
  if (AttachLanDriver(status) != 0) return 1;
  std::vector<double> per_block;
  std::vector<std::array<double, stages::kPointCount>> rows;
  bool counts_agree = true;
  const size_t blocks = BlocksOf(kFileSize[k4MiB]);
  for (int run = 0; run < 4; ++run) {
    // The sums only grow while blocks pass, so clearing them here makes each upload's figures its
    // own.
    std::memset(&file, 0, sizeof file);
    const std::string remote = b.mailbox + "/" + MailFileName(unsigned(run));
    double start = NowSeconds();
    int16_t result = UploadMailFile(b.name.c_str(), large_file.c_str(), remote.c_str());
    double t = NowSeconds() - start;
    // Emptied after the clock is read, so the clean-up is not timed, and before the result is
    // checked, so a failed upload leaves no mail either.
    EmptyDirectory(b.mailbox);
    if (result != 0) return 1;
    if (run == 0) continue;  // the warm-up
    std::array<uint64_t, stages::kPointCount> sum, count;
    for (size_t p = 0; p < stages::kPointCount; ++p) {
      sum[p] = std::atomic_ref<uint64_t>(file.sum_ns[p]).load();
      count[p] = std::atomic_ref<uint64_t>(file.count[p]).load();
      // Once false this stays false: a single point of a single measured run with another count
      // marks the whole table as rough.
      counts_agree = counts_agree && count[p] == blocks;
    }
    std::array<double, stages::kPointCount> row{};
    for (size_t p = 1; p < stages::kPointCount; ++p) {
      // With equal counts the difference of the means is the mean of the differences. Two blocks
      // stamped at 1000 and 5000 ns at one point, and at 3000 and 8000 ns at the next, give 5500 -
      // 3000 = 2500 ns, printed as 2.50 us.
      row[p] = (double(sum[p]) / double(count[p]) - double(sum[p - 1]) / double(count[p - 1])) / 1e3;
    }
    rows.push_back(row);
    per_block.push_back(t / double(blocks) * 1e6);
  }
  // Entry p names the stretch from point p - 1 to point p, so entry 0 is empty and is not printed.
  // A change in the points' order must be made here too.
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
  // Time outside the first and last stamp of a block, the upload's own start and end included.
  // Medians are taken row by row, so this remainder is approximate.
  std::printf("  %-62s %9.2f\n", "program: the transfer loop's next step (the rest)", total - stamped);
  std::printf("  %-62s %9.2f\n", "a block, end to end", total);
  if (!counts_agree) std::printf("  (not every point was stamped once a block: the rows are rough)\n");
  std::printf("\n");
  return 0;
#endif
}

}  // namespace tq::bench
