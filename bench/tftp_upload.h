// The comparison's TFTP upload: curl sends a file to a tftpd-hpa that
// scripts/bench.sh runs, timed by curl itself, with the CPU of curl and of
// the server: its listening process and the child it forks for the
// transfer.  That child lingers a few seconds after the last
// acknowledgement, and its time never reaches its parent's figures (the
// server does not wait for its children), so it is read while it lingers.
#ifndef TQ_BENCH_TFTP_UPLOAD_H_
#define TQ_BENCH_TFTP_UPLOAD_H_

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace tq::bench {

// A running server: its port on 127.0.0.1, the directory it serves, and
// its listening process (-1 when not known: no CPU figure for it).
struct TftpServer {
  int port = -1;
  std::string directory;
  pid_t pid = -1;
  bool Usable() const { return port > 0 && !directory.empty(); }
};

struct TftpRun {
  bool ok = false;
  double seconds = 0;          // curl's time_total
  double curl_cpu = 0;         // curl's user and system time
  double server_cpu = -1;      // the server's, its transfer child included; -1 unknown
};

// Uploads `file` (of `size` bytes) as `name`, with 1024-byte blocks as ours;
// curl runs on `cpu` when >= 0.  A run that failed (a datagram curl gave up
// on, on a loaded machine) is made once more, and says why.
TftpRun UploadByTftp(const TftpServer& server, const std::string& file, size_t size, const std::string& name,
                     int cpu);

}  // namespace tq::bench

#endif  // TQ_BENCH_TFTP_UPLOAD_H_
