// A LAN of real station daemons for the fault tests: every station a tqnetd
// with its own mailbox, device and log under one scratch directory, every
// station a peer of every other, faults given per station; senders are runs
// of tests/tools/tqsend; a watcher reads a mailbox the whole time and checks
// every mail it finds against the mails that were sent.
#ifndef TQ_TESTS_FAULTS_LAN_FIXTURE_H_
#define TQ_TESTS_FAULTS_LAN_FIXTURE_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/station_daemon.h"

namespace tq::faults {

// A child process: standard output and error go to a file; optionally run
// inside the network namespace at netns_path (/var/run/netns/NAME).
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // SIGKILL if still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
             const std::string& output, const std::string& netns_path = "");
  bool Running();
  void Signal(int signal);
  // Waits for the end (SIGKILL after `seconds`); its exit status, -1 when it
  // did not exit.
  int Wait(double seconds);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

struct StationSetup {
  std::string name;
  std::string address = "127.0.0.1";  // the UDP address it listens on
  std::vector<std::string> faults;     // extra tqnetd options: "--drop", "0.2", ...
  std::string netns;                   // empty: this process's network namespace
};
// A station on 127.0.0.1.
inline StationSetup LocalStation(std::string name, std::vector<std::string> faults = {}) {
  StationSetup setup;
  setup.name = std::move(name);
  setup.faults = std::move(faults);
  return setup;
}

class StationSet {
 public:
  // Makes the directories under a new temporary root; nothing runs yet.
  // port 0: a free port of 127.0.0.1 for every station; else every station
  // listens on that port of its own address.  The destructor stops the
  // daemons and removes the root, which is kept (and its place printed)
  // when the test has failed.  sealed: every station holds one LAN key
  // (a key file under the root).
  explicit StationSet(std::vector<StationSetup> stations, int tick_ms = 5, int port = 0, bool sealed = false);
  ~StationSet();

  // Starts every daemon and waits until each device socket is there.
  ::testing::AssertionResult StartAll();
  ::testing::AssertionResult Start(size_t k);
  void Kill(size_t k);  // SIGKILL, and waits for it to be gone
  int Stop(size_t k);   // SIGTERM; the exit status

  size_t Count() const { return stations_.size(); }
  const std::string& Name(size_t k) const { return stations_[k].setup.name; }
  const std::string& Mailbox(size_t k) const { return stations_[k].mailbox; }
  const std::string& Device(size_t k) const { return stations_[k].device; }
  // A directory of the station for the files it sends.
  const std::string& WorkDir(size_t k) const { return stations_[k].work; }
  std::string Log(size_t k) const;
  pid_t Pid(size_t k) const { return stations_[k].process.pid(); }
  std::string NetnsPath(size_t k) const;
  // "name: seed N" for every station whose log shows its seed.
  std::string Seeds() const;

 private:
  struct Station {
    StationSetup setup;
    int port = 0;
    std::string dir, mailbox, device, work, log;
    std::vector<std::string> argv;
    ChildProcess process;
    int starts = 0;
  };
  testing::ScratchDir scratch_;  // kept at the end when the test failed
  std::string root_;
  int tick_ms_;
  std::deque<Station> stations_;  // in place: a station owns its process
};

// One run of tqsend: the line it printed for every file.
struct SendResult {
  std::string file;
  int result = -1;
  std::string remote;  // "-" when the listing failed
};
struct SendRun {
  int exit_status = -1;
  std::vector<SendResult> results;
  std::string output;  // all it printed
};
// Runs tqsend at `from` (its device) for the files, to station `to`'s
// mailbox; killed after `seconds`.
SendRun RunSender(const StationSet& lan, size_t from, size_t to, const std::vector<std::string>& files,
                  int list_attempts = 1, double seconds = 120);

// The mails of a test: id → content, and back.
class MailSet {
 public:
  // A mail of `size` bytes whose content no other mail of the set has:
  // written to `path`; its id.
  int Add(const std::string& path, size_t size, uint64_t seed);
  size_t Count() const { return contents_.size(); }
  const std::string& Content(int id) const { return contents_[size_t(id)]; }
  const std::string& Path(int id) const { return paths_[size_t(id)]; }
  // The id of the mail with exactly this content, or -1.
  int Find(const std::string& content) const;
  // True when content is a proper prefix of some mail of the set (a mail
  // cut short).
  bool IsPrefixOfAMail(const std::string& content) const;

 private:
  std::vector<std::string> contents_;
  std::vector<std::string> paths_;
  std::map<std::string, int> by_content_;
};

// What a mailbox holds now: mail file name → id (-1 for content that is no
// mail of the set).
struct MailboxContents {
  std::map<std::string, int> files;
  std::map<std::string, std::string> unknown;  // name → content, for messages
};
MailboxContents ReadMailbox(const std::string& directory, const MailSet& mails);

// Reads every "MLBOXFIL.*" file of a directory again and again until
// stopped, and counts what no reader may ever see: a file whose content is
// no whole mail of the set (partial: a mail cut short; corrupted: anything
// else), and a file whose content changes once seen.
class MailboxWatcher {
 public:
  MailboxWatcher(std::string directory, const MailSet& mails);
  ~MailboxWatcher();
  void Stop();

  uint64_t scans() const { return scans_; }
  uint64_t partial() const { return partial_; }
  uint64_t corrupted() const { return corrupted_; }
  uint64_t changed() const { return changed_; }
  std::string Problems() const;  // a few of the problems seen, for messages

 private:
  void Run();
  void Note(const std::string& what);

  std::string directory_;
  const MailSet& mails_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> scans_{0}, partial_{0}, corrupted_{0}, changed_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> problems_;
  std::map<std::string, int> seen_;
  std::thread thread_;
};

// What came of the mails of one test.
struct Tally {
  size_t sent = 0;
  size_t delivered = 0;      // result 0
  size_t not_delivered = 0;  // result 5 or 8
  size_t arrived = 0;        // mails found in the mailbox (each once)
  size_t duplicated = 0;     // mails found more than once
  size_t corrupted = 0;      // files that are no mail sent
  size_t failed_but_arrived = 0;
  size_t renamed = 0;  // delivered, but under another number than the sender chose
  std::vector<std::string> faults;  // what must never happen, for messages
};
// results: the tqsend line of every mail of the set, by its file; mailbox:
// what the recipient holds at the end.
Tally Count(const MailSet& mails, const std::map<std::string, SendResult>& results,
            const MailboxContents& mailbox);
// The figures of a tally (and of a watcher, when given) in one line.
std::string Figures(const Tally& t, const MailboxWatcher* watcher);
// What the faults did, as the daemons logged it when they stopped, summed
// over the stations: on the daemons' own sockets, and on their sessions'
// session sockets (the sealed block path).
struct FaultCounts {
  uint64_t datagrams = 0, dropped = 0, duplicated = 0;
  uint64_t session_datagrams = 0, session_dropped = 0, session_duplicated = 0;
};
FaultCounts CountFaults(const StationSet& lan);
// The same in one line.
std::string FaultFigures(const StationSet& lan);
// That the faults were put on the block path: on a sealed LAN the sessions'
// own datagrams were dropped (and doubled, when `doubles`), on an unsealed
// one the daemons' were and no session sent a datagram itself.
void ExpectFaultsOnTheBlockPath(const FaultCounts& counts, bool sealed, bool doubles);
// No mail lost when reported delivered, none twice, no file that is no mail,
// and (with a watcher) nothing but whole mails ever seen.
void ExpectSound(const Tally& t, const MailboxWatcher* watcher);
// Adds a sender's results by file; its run must account for every file, and
// its exit status must say whether all were delivered.
void Collect(const SendRun& run, const std::vector<std::string>& files,
             std::map<std::string, SendResult>& results);

// The test programs, when built.
const char* TqnetdPath();
const char* TqsendPath();

}  // namespace tq::faults

#endif  // TQ_TESTS_FAULTS_LAN_FIXTURE_H_
