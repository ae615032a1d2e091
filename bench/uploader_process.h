// A program's upload in a process of its own: it attaches to its station
// daemon as the program does at start-up (the status query), then sends
// mail files through UploadMailFile on command, and times each upload
// itself.  A process has one LAN session, so the sealed and the unsealed
// pair each get one; and the busy-CPU rows pin it by its id.
#ifndef TQ_BENCH_UPLOADER_PROCESS_H_
#define TQ_BENCH_UPLOADER_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace tq::bench {

// One upload, as the uploading process saw it.
struct UploadRun {
  bool ok = false;           // UploadMailFile returned 0
  double seconds = 0;        // UploadMailFile's time
  double cpu_seconds = 0;    // the process's CPU meanwhile, all threads
  long switches = 0;         // its context switches meanwhile
};

class UploaderProcess {
 public:
  // Forks the process; it uploads the local `files` (by index) to
  // `peer_station`'s mailbox directory `peer_mailbox` through the daemon
  // of `device`.  Fork it while this process has no threads.
  UploaderProcess(const std::string& device, const std::string& peer_station, const std::string& peer_mailbox,
                  const std::vector<std::string>& files);
  ~UploaderProcess();
  UploaderProcess(const UploaderProcess&) = delete;
  UploaderProcess& operator=(const UploaderProcess&) = delete;
  // The status query was answered.
  bool Attached() const { return attached_; }
  pid_t pid() const { return pid_; }

  // Uploads files[file] as the mail of that number, and empties the peer's
  // mailbox afterwards.  A recent upload's name with the same first block
  // is taken for a repeat of it, so every run takes a number of its own.
  UploadRun Upload(size_t file, unsigned mail_number);

 private:
  pid_t pid_ = -1;
  int orders_ = -1;
  int results_ = -1;
  bool attached_ = false;
};

}  // namespace tq::bench

#endif  // TQ_BENCH_UPLOADER_PROCESS_H_
