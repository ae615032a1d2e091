/*
 * Runs curl as a child process to upload one file, checks the size of what arrived, and adds up
 * the server's CPU time from its listening process and the one child that is new since the upload
 * began. A failed attempt is reported on stderr and made once more.
 */
#include "bench/tftp_upload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_support.h"

namespace tq::bench {

TftpRun UploadByTftp(const TftpServer& server, const std::string& file, size_t size, const std::string& name,
                     int cpu) {
  TftpRun run;
  if (!server.Usable()) return run;
  const std::string url = "tftp://127.0.0.1:" + std::to_string(server.port) + "/" + name;
  const std::string arrived = server.directory + "/" + name;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Children of earlier transfers may still linger; this list keeps their CPU time out of this
    // run's figure.
    const std::vector<pid_t> before = ChildrenOf(server.pid);
    const double server_before = server.pid > 0 ? ProcessCpuSeconds(server.pid) : -1;
    Finished curl = RunCaptured({"curl", "-sS", "-T", file, "--tftp-blksize", "1024", "-w", "%{time_total}", url},
                                60, cpu);
    double server_cpu = server_before >= 0 ? ProcessCpuSeconds(server.pid) - server_before : -1;
    int transfers = 0;
    for (pid_t child : ChildrenOf(server.pid)) {
      const double child_cpu = ProcessCpuSeconds(child);
      if (std::find(before.begin(), before.end(), child) != before.end() || child_cpu < 0) continue;
      server_cpu += child_cpu;
      ++transfers;
    }
    struct stat st {};
    const bool ok = curl.ok && stat(arrived.c_str(), &st) == 0 && size_t(st.st_size) == size;
    // Removed on failure too, so a partial file cannot pass the size check of the next attempt.
    unlink(arrived.c_str());
    if (ok) {
      run.ok = true;
      run.seconds = std::atof(curl.output.c_str());
      run.curl_cpu = curl.cpu_seconds;
      // No new child, or more than one, means the time cannot be tied to this transfer, and the
      // figure stays -1.
      if (server_cpu >= 0 && transfers == 1) run.server_cpu = server_cpu;
      return run;
    }
    std::fprintf(stderr, "tq_bench: curl's TFTP upload of %zu bytes failed: %s\n", size, curl.output.c_str());
  }
  return run;
}

}  // namespace tq::bench
