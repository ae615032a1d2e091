// Station daemons (tqnetd) for tests: each runs as a child process in a
// directory of its own, with its device socket and mailbox there and its
// log kept in a file.
#ifndef TQ_TESTS_SUPPORT_STATION_DAEMON_H_
#define TQ_TESTS_SUPPORT_STATION_DAEMON_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/held_port.h"
#include "tests/support/scratch_dir.h"

namespace tq::testing {

// Calls until it is true or `seconds` have passed; its last answer.
bool WaitFor(const std::function<bool()>& condition, double seconds = 10);

// What a program said and how it ended.
struct Finished {
  int exit_status = -1;  // -1 when it did not end by exit
  std::string output;    // standard output and standard error
};
// Runs binary with args to its end (killed after 10 s).
Finished RunToEnd(const std::string& binary, const std::vector<std::string>& args);

class StationDaemon {
 public:
  // Runs binary --station NAME --listen 127.0.0.1:PORT --mailbox DIR/mailbox
  // --device DIR/device --tick-ms 5 plus extra, in a scratch directory; a
  // port held by FreeUdpPort() is handed over (held_port.h), as it is by
  // RunToEnd.
  StationDaemon(const std::string& binary, const std::string& station, int port,
                const std::vector<std::string>& extra = {});
  ~StationDaemon();  // SIGTERM, and SIGKILL when that does not end it

  // Waits until the device socket exists (false when the daemon ended first).
  bool WaitReady();
  // SIGTERM, then its exit status (-1 when it did not exit).
  int Stop();
  // Stops it and starts it again as it was started (the same port, device
  // and mailbox; its log goes on), as an operator or systemd would; true
  // when the new one is ready.
  bool Restart();
  // SIGKILL: it ends without a word, leaving its device socket behind.
  void Kill();
  bool Running() const { return pid_ > 0; }

  std::string Log() const;
  // Waits until the log holds the text.
  bool WaitForLog(const std::string& text);

  const std::string& device() const { return device_; }
  const std::string& mailbox() const { return mailbox_; }
  const std::string& station() const { return station_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  ScratchDir dir_;
  std::string binary_;
  std::vector<std::string> args_;
  std::string station_, device_, mailbox_, log_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace tq::testing

#endif  // TQ_TESTS_SUPPORT_STATION_DAEMON_H_
