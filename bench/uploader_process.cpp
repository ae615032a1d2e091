/*
 * Forks a child that uploads files on command and times each upload itself. Two pipes join the
 * processes: fixed-size orders go down one, and an attach byte followed by one result per order
 * comes back on the other. Upload writes an order and blocks until its result arrives, which keeps
 * the two sides in step. Closing the order pipe ends the child's loop.
 */
#include "bench/uploader_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "bench/bench_support.h"
#include "lan/driver_attach.h"
#include "platform/console.h"
#include "transfer/upload.h"
#include "wire/driver_status.h"
#include "wire/mail_name.h"

namespace tq::bench {
namespace {

struct Order {
  uint32_t file = 0;
  uint32_t mail_number = 0;
};

[[noreturn]] void Serve(const std::string& device, const std::string& peer_station, const std::string& peer_mailbox,
                        const std::vector<std::string>& files, int orders, int results) {
  static QuietConsole quiet;
  InstallConsole(&quiet);
  setenv("TQNET_DEVICE", device.c_str(), 1);
  static DriverStatus status;
  const uint8_t attached = AttachLanDriver(status) == 0;
  if (write(results, &attached, 1) != 1 || !attached) _exit(0);
  Order order;
  while (read(orders, &order, sizeof order) == ssize_t(sizeof order)) {
    UploadRun run;
    // An index past the list still gets an answer, with ok false, or the parent would go on
    // waiting for it.
    if (order.file < files.size()) {
      const std::string remote = peer_mailbox + "/" + MailFileName(order.mail_number);
      const double cpu = ProcessCpuSeconds();
      const long switches = ProcessContextSwitches();
      const double start = NowSeconds();
      const int16_t result = UploadMailFile(peer_station.c_str(), files[order.file].c_str(), remote.c_str());
      run.seconds = NowSeconds() - start;
      run.cpu_seconds = ProcessCpuSeconds() - cpu;
      run.switches = ProcessContextSwitches() - switches;
      run.ok = result == 0;
      EmptyDirectory(peer_mailbox);
    }
    if (write(results, &run, sizeof run) != ssize_t(sizeof run)) break;
  }
  _exit(0);
}

}  // namespace

UploaderProcess::UploaderProcess(const std::string& device, const std::string& peer_station,
                                 const std::string& peer_mailbox, const std::vector<std::string>& files) {
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0) return;
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return;
  }
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect sends no signal, so the changed parent id is
    // what shows it.
    if (getppid() != parent) _exit(0);
    // A write end kept open here would stop the read in Serve from ever seeing the end of the
    // orders.
    close(to_child[1]);
    close(from_child[0]);
    Serve(device, peer_station, peer_mailbox, files, to_child[0], from_child[1]);
  }
  close(to_child[0]);
  // With the parent's copy closed, a child that dies gives read an end of file instead of a
  // lasting wait.
  close(from_child[1]);
  orders_ = to_child[1];
  results_ = from_child[0];
  uint8_t attached = 0;
  attached_ = pid_ > 0 && read(results_, &attached, 1) == 1 && attached == 1;
}

UploaderProcess::~UploaderProcess() {
  if (orders_ >= 0) close(orders_);  // it leaves at the end of its orders
  if (results_ >= 0) close(results_);
  Stop(pid_);
}

UploadRun UploaderProcess::Upload(size_t file, unsigned mail_number) {
  UploadRun run;
  // Mail numbers wrap at 4096: 4101 is sent as 5.
  Order order{uint32_t(file), uint32_t(mail_number % 0x1000)};
  if (!attached_ || write(orders_, &order, sizeof order) != ssize_t(sizeof order) ||
      read(results_, &run, sizeof run) != ssize_t(sizeof run)) {
    return UploadRun{};
  }
  return run;
}

}  // namespace tq::bench
