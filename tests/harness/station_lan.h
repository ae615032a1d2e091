// StationLan: a small LAN on this machine for tests of the whole program.
//
// Each station has a directory of its own under one temporary root (kept
// short: mail names travel as the mailbox path plus a file name in a field
// of 65 bytes):
//
//   <root>/editor.sh, <root>/pager.sh    the stand-ins of fixtures/
//   <root>/<name>/TQPOST.CFG             the station's customization file
//   <root>/<name>/mailbox                its mailbox directory
//   <root>/<name>.sock, <root>/<name>.log  its daemon's device and log
//
// (<name> in lower case.)  The constructor writes all of it; Start() runs
// one tqnetd per station on free UDP ports of 127.0.0.1, every station a
// peer of every other, and waits until each device socket exists.
// OpenTqpost(k) runs tqpost at station k under a pseudo-terminal, in the
// station's directory and with TQNET_DEVICE naming its device.
//
// Every TQPOST.CFG holds, in lines ending in CR LF: EDITOR and PAGGER (the
// stand-ins unless other commands are given), one M line per station
// (numbers from first_machine_no, in the order of `stations`), a "T = "
// line per title, and the extra lines as they stand.
//
// The destructor stops the daemons (SIGTERM, then SIGKILL if one does not
// end) and removes the root, which is kept (and its place printed) when the
// current test has failed.
#ifndef TQ_TESTS_HARNESS_STATION_LAN_H_
#define TQ_TESTS_HARNESS_STATION_LAN_H_

#include <sys/types.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/pty_session.h"
#include "tests/support/scratch_dir.h"

namespace tq::harness {

// Paths of the programs under test; nullptr when the build has none yet.
const char* TqpostBinary();
const char* TqnetdBinary();
// Empty when every named program ("tqpost", "tqnetd") is built, else why not.
std::string MissingBinaries(std::initializer_list<std::string> programs);

// Skips the current test unless the programs are built:
//   TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
#define TQ_SKIP_UNLESS_BUILT(...)                                                                    \
  if (std::string tq_missing_binaries_ = ::tq::harness::MissingBinaries({__VA_ARGS__});             \
      !tq_missing_binaries_.empty())                                                                 \
  GTEST_SKIP() << tq_missing_binaries_

// The stand-ins' variables: the pager appends every file it is given to the
// file named by TQ_PAGER_LOG; the editor copies the file named by
// TQ_EDITOR_INPUT into its work file.
constexpr char kPagerLogVariable[] = "TQ_PAGER_LOG";
constexpr char kEditorInputVariable[] = "TQ_EDITOR_INPUT";

// A file of tests/harness/fixtures.
std::string FixturePath(const std::string& name);

// Station `station` reaches station `peer` at 127.0.0.1:port instead of
// the peer's own port (and takes the peer's datagrams only from there): a
// place for a UdpRelay on the line between the two.
struct PeerRoute {
  int station = 0;
  int peer = 0;
  int port = 0;
};

struct StationLanOptions {
  std::vector<std::string> stations{"PC01", "PC02"};
  int first_machine_no = 1;
  std::vector<std::string> title_lines{};  // Shift-JIS
  std::vector<std::string> extra_lines{};  // Shift-JIS, without their line end
  std::string editor_command{};          // empty: the editor stand-in
  std::string pager_command{};           // empty: the pager stand-in
  int tick_ms = 20;
  // Further arguments for every station's daemon, e.g. {"--stopped"}.
  std::vector<std::string> daemon_arguments{};
  std::vector<PeerRoute> routes{};
  // With a LAN key (one key file for all, <root>/lan.key): datagrams are
  // sealed, and each program sends and takes its packets itself.
  bool sealed = false;
};

class StationLan {
 public:
  // Throws std::runtime_error when the directories cannot be made.
  explicit StationLan(StationLanOptions options = {});
  ~StationLan();
  StationLan(const StationLan&) = delete;
  StationLan& operator=(const StationLan&) = delete;

  // Starts every daemon and waits for its device; fails with the daemon's
  // log when one ends or does not get ready in time.
  ::testing::AssertionResult Start();
  // Stops station k's daemon (SIGTERM); fails when it does not end cleanly.
  ::testing::AssertionResult Stop(int k);
  // Ends station k's daemon with SIGKILL: no word, its device socket left.
  void Kill(int k);
  // Starts station k's daemon again as it was (the same port, device and
  // mailbox; the log goes on) and waits for its device.
  ::testing::AssertionResult Restart(int k);

  // tqpost at station k; `arguments` follow the program name, and
  // `environment` entries are added as in PtyOptions.  Throws when tqpost is
  // not built.
  std::unique_ptr<PtySession> OpenTqpost(int k, std::vector<std::string> arguments = {},
                                         std::vector<std::string> environment = {}, bool utf8 = false) const;
  // What OpenTqpost runs, for a test that changes more of it (the window's
  // size).
  PtyOptions TqpostOptions(int k, std::vector<std::string> arguments = {},
                           std::vector<std::string> environment = {}, bool utf8 = false) const;

  int Count() const { return static_cast<int>(stations_.size()); }
  const std::string& Root() const { return root_; }
  const std::string& Name(int k) const { return At(k).name; }
  int MachineNo(int k) const { return At(k).machine_no; }
  const std::string& WorkDir(int k) const { return At(k).work_dir; }
  const std::string& MailboxDir(int k) const { return At(k).mailbox; }
  const std::string& DevicePath(int k) const { return At(k).device; }
  std::string ConfigPath(int k) const { return At(k).work_dir + "/TQPOST.CFG"; }
  // The daemon's log so far.
  std::string DaemonLog(int k) const;
  // The UDP port station k's daemon listens on; 0 before Start().
  int Port(int k) const { return At(k).port; }
  // Whether station k's daemon runs.
  bool Running(int k) const { return At(k).pid > 0; }

 private:
  struct Station {
    std::string name;
    int machine_no = 0;
    std::string work_dir;
    std::string mailbox;
    std::string device;
    std::string log;
    int port = 0;
    pid_t pid = -1;
  };
  const Station& At(int k) const;
  void WriteConfig(int k) const;
  ::testing::AssertionResult Launch(Station& station);
  ::testing::AssertionResult WaitForDevice(Station& station);

  StationLanOptions options_;
  testing::ScratchDir scratch_;  // kept when the test failed
  std::string root_;
  std::string editor_;
  std::string pager_;
  std::vector<Station> stations_;
  bool started_ = false;
};

}  // namespace tq::harness

#endif  // TQ_TESTS_HARNESS_STATION_LAN_H_
