/*
 * Runs a LAN of real tqnetd processes for the fault tests, sends mails through it with tqsend and
 * checks what ends up in the mailboxes. StationSet prepares directories and command lines and
 * keeps one ChildProcess per station; RunSender turns a tqsend run into result lines, which
 * Collect gathers by file. MailSet identifies a mail by its content, so ReadMailbox and
 * MailboxWatcher can match a file whatever its number. Count joins mails, results and mailbox into
 * a Tally for ExpectSound. The station log leads back from the daemons: Start waits on it, and
 * CountFaults reads it once they have stopped.
 */
#include "tests/faults/lan_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cinttypes>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/support/child_process.h"
#include "tests/support/whole_files.h"

namespace tq::faults {
namespace {

using testing::FreeUdpPort;
using testing::ReadWholeFile;
using testing::WaitFor;

// Compares without regard to case, so "mlboxfil.001" counts as well. sizeof includes the closing
// NUL, hence the - 1: nine characters must match, and whatever follows them is accepted.
bool IsMailName(const std::string& name) {
  static const char kPrefix[] = "MLBOXFIL.";
  if (name.size() < sizeof kPrefix - 1) return false;
  for (size_t i = 0; i < sizeof kPrefix - 1; ++i) {
    if (std::toupper(static_cast<unsigned char>(name[i])) != kPrefix[i]) return false;
  }
  return true;
}

std::vector<std::string> MailNames(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  // A directory that cannot be opened looks the same to the callers as an empty one.
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    if (IsMailName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moving on by one character, not by the length of the match, also counts overlapping matches:
  // "aa" is found twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------

ChildProcess::~ChildProcess() {
  // The test for > 0 matters: kill(-1, ...) would signal every process the test may signal.
  // waitpid then reaps the child, so that no zombie is left behind.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                         const std::string& output, const std::string& netns_path) {
  // Everything the child needs is made before the fork: other threads of the
  // test may hold the allocator's locks at that moment.
  std::vector<std::string> args = argv;
  // A station's first start takes the port the test holds for it; a start
  // again binds it by number.  A station in a namespace of its own binds its
  // address there.
  const int socket = netns_path.empty() ? testing::HandOverHeldPort(args) : -1;
  // O_APPEND keeps what earlier starts wrote to the same log; StationSet::Start counts the
  // "ready:" lines of all starts together.
  const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int netns = netns_path.empty() ? -1 : open(netns_path.c_str(), O_RDONLY | O_CLOEXEC);
  // A netns of -1 is a failure only when a path was given. Whatever has been opened by now is
  // closed again, the handed-over socket included.
  if (out < 0 || (!netns_path.empty() && netns < 0)) {
    if (out >= 0) close(out);
    if (netns >= 0) close(netns);
    if (socket >= 0) close(socket);
    return false;
  }
  // The children end with the test, however it ends.
  testing::ChildPlan plan(args, testing::MergeEnvironment(testing::InheritedEnvironment(), environment), "",
                          SIGKILL);
  plan.OutputTo(out);
  plan.EnterNetworkNamespace(netns);
  plan.PassSocket(socket);
  const pid_t pid = testing::StartChild(plan);
  // These are the parent's own descriptors, closed whether or not the child came up.
  close(out);
  if (netns >= 0) close(netns);
  if (socket >= 0) close(socket);
  if (pid < 0) return false;
  // Overwrites the previous pid, so an earlier child must have been reaped (by Running or Wait)
  // before Start is called again.
  pid_ = pid;
  return true;
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  // WNOHANG makes this a poll: 0 while the child lives, its pid once it has ended. That call also
  // reaps it, so the pid is dropped at once, as the system may give the number to another process.
  // status_ stays for Wait.
  if (waitpid(pid_, &status_, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void ChildProcess::Signal(int signal) {
  // A child that has ended but is not yet reaped still holds its pid, so the signal cannot reach a
  // stranger.
  if (pid_ > 0) kill(pid_, signal);
}

// Polls Running, which does the reaping and fills status_; a child reaped earlier goes straight to
// the stored status. Call it only after a successful Start, because the initial status_ of 0 reads
// as exit status 0. A child that exits with 1 gives 1, one ended by a signal gives -1.
int ChildProcess::Wait(double seconds) {
  if (pid_ > 0) {
    if (!WaitFor([&] { return !Running(); }, seconds)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      pid_ = -1;
      return -1;
    }
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

// ---------------------------------------------------------------------------

const char* TqnetdPath() {
#ifdef TQNETD_BINARY
  // The build defines the macro; without it the function returns null, which a test can check in
  // order to skip.
  return TQNETD_BINARY;
#else
  return nullptr;
#endif
}

const char* TqsendPath() {
#ifdef TQSEND_BINARY
  return TQSEND_BINARY;
#else
  return nullptr;
#endif
}

StationSet::StationSet(std::vector<StationSetup> stations, int tick_ms, int port, bool sealed)
    : tick_ms_(tick_ms) {
  // Short: a mail's remote name is its mailbox path and 12 characters in a
  // field of 65.
  root_ = scratch_.path();
  for (StationSetup& setup : stations) {
    // Built in place in the deque, because a ChildProcess can be neither copied nor moved.
    Station& s = stations_.emplace_back();
    s.setup = std::move(setup);
    // Held ports differ from each other, until they are handed over.
    s.port = port != 0 ? port : FreeUdpPort();
    // Names must differ by more than case: "PC1" and "pc1" would share one directory, and so one
    // mailbox and log.
    s.dir = root_ + "/" + Lower(s.setup.name);
    s.mailbox = s.dir + "/mb";
    s.device = s.dir + "/dev";
    s.work = s.dir + "/out";
    s.log = s.dir + "/log";
    mkdir(s.dir.c_str(), 0700);
    mkdir(s.mailbox.c_str(), 0700);
    mkdir(s.work.c_str(), 0700);
  }
  // A second pass, since each command line names the ports of all the other stations, which are
  // known only after the first.
  for (Station& s : stations_) {
    s.argv = {TqnetdPath() != nullptr ? TqnetdPath() : "tqnetd",
              "--station", s.setup.name,
              "--listen", s.setup.address + ":" + std::to_string(s.port),
              "--mailbox", s.mailbox,
              "--device", s.device,
              "--tick-ms", std::to_string(tick_ms_)};
    for (const Station& other : stations_) {
      if (&other == &s) continue;
      s.argv.push_back("--peer");
      s.argv.push_back(other.setup.name + "=" + other.setup.address + ":" + std::to_string(other.port));
    }
    s.argv.insert(s.argv.end(), s.setup.faults.begin(), s.setup.faults.end());
  }
  if (sealed) {
    const std::string key = root_ + "/lan.key";
    // The stream is a temporary, closed at the end of this statement, so the key is on disk before
    // chmod and before any daemon starts.
    std::ofstream(key) << "3a5c7e9b1d2f4a6c8e0b2d4f6a8c0e1b3d5f7a9c2e4b6d8f0a1c3e5b7d9f2a4c\n";
    chmod(key.c_str(), 0600);
    for (Station& s : stations_) {
      s.argv.push_back("--key-file");
      s.argv.push_back(key);
    }
  }
}

StationSet::~StationSet() {
  // The daemons go first, while their directories still exist; scratch_ is destroyed only after
  // this body. Stop does nothing for a station that has already ended.
  for (size_t k = 0; k < stations_.size(); ++k) Stop(k);
  if (root_.empty()) return;
  // The leading :: selects GoogleTest; inside this namespace a plain testing:: means tq::testing.
  if (::testing::Test::HasFailure()) {
    std::printf("station directories kept in %s\n", root_.c_str());
    scratch_.Keep();
  }
}

std::string StationSet::NetnsPath(size_t k) const {
  return stations_[k].setup.netns.empty() ? "" : "/var/run/netns/" + stations_[k].setup.netns;
}

::testing::AssertionResult StationSet::Start(size_t k) {
  Station& s = stations_[k];
  if (!s.process.Start(s.argv, {}, s.log, NetnsPath(k))) {
    return ::testing::AssertionFailure() << "cannot start the daemon of " << s.setup.name;
  }
  // Counted before the wait, so the number of "ready:" lines needed includes this start: after one
  // kill the log already holds one, and the second start waits for two.
  ++s.starts;
  // Ready once its log says so as often as it has been started: a device
  // socket left by a killed daemon is there before the new one listens.
  bool ready = WaitFor([&] {
    // The end of the process also ends the wait, so a daemon that dies at once does not cost the
    // full 20 seconds. That is why Running is asked again below.
    return !s.process.Running() || Occurrences(ReadWholeFile(s.log), "ready:") >= size_t(s.starts);
  }, 20);
  if (!ready || !s.process.Running()) {
    return ::testing::AssertionFailure() << "the daemon of " << s.setup.name
                                         << " did not get ready:\n" << ReadWholeFile(s.log);
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult StationSet::StartAll() {
  for (size_t k = 0; k < stations_.size(); ++k) {
    ::testing::AssertionResult started = Start(k);
    // The first failure ends the round; daemons started before it run on until they are stopped or
    // the set is destroyed.
    if (!started) return started;
  }
  return ::testing::AssertionSuccess();
}

void StationSet::Kill(size_t k) {
  stations_[k].process.Signal(SIGKILL);
  // Waiting reaps the daemon, so Start can follow directly. Mailbox and log stay as the kill left
  // them.
  stations_[k].process.Wait(10);
}

int StationSet::Stop(size_t k) {
  Station& s = stations_[k];
  // -1 covers a daemon that was not running as well as one that had to be killed after 10 seconds.
  if (!s.process.Running()) return -1;
  s.process.Signal(SIGTERM);
  return s.process.Wait(10);
}

std::string StationSet::Log(size_t k) const { return ReadWholeFile(stations_[k].log); }

std::string StationSet::Seeds() const {
  std::string seeds;
  for (size_t k = 0; k < stations_.size(); ++k) {
    const std::string log = Log(k);
    // The last match, so after a restart the seed of the latest start is shown.
    const size_t at = log.rfind("seed ");
    if (at == std::string::npos) continue;
    // If the line has no newline yet, find gives npos and the length becomes huge; substr cuts it
    // at the end of the log.
    seeds += stations_[k].setup.name + ": " + log.substr(at, log.find('\n', at) - at) + "\n";
  }
  return seeds;
}

// ---------------------------------------------------------------------------

SendRun RunSender(const StationSet& lan, size_t from, size_t to, const std::vector<std::string>& files,
                  int list_attempts, double seconds) {
  // Atomic because tests run senders from several threads at once. Each run needs an output file
  // of its own: the file is opened for appending, and the lines of an older run would be parsed
  // again.
  static std::atomic<int> runs{0};
  SendRun run;
  const std::string output = lan.WorkDir(from) + "/tqsend-" + std::to_string(runs++) + ".out";
  std::vector<std::string> argv{TqsendPath() != nullptr ? TqsendPath() : "tqsend", "--list-attempts",
                                std::to_string(list_attempts), lan.Name(to), lan.Mailbox(to)};
  argv.insert(argv.end(), files.begin(), files.end());
  ChildProcess sender;
  if (!sender.Start(argv, {"TQNET_DEVICE=" + lan.Device(from)}, output, lan.NetnsPath(from))) {
    // The untouched SendRun has exit status -1 and no results, which Collect reports as a failure
    // when files were given.
    return run;
  }
  run.exit_status = sender.Wait(seconds);
  run.output = ReadWholeFile(output);
  std::istringstream lines(run.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    SendResult r;
    // The output holds standard error too; a line whose second field is no number, or which has
    // fewer than three fields, is passed over. Fields end at white space, so the paths sent must
    // contain none.
    if (fields >> r.file >> r.result >> r.remote) run.results.push_back(r);
  }
  return run;
}

// ---------------------------------------------------------------------------

int MailSet::Add(const std::string& path, size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string content;
  // A repeated content is drawn again from the same generator, which has moved on. Size 0 has just
  // one possible content, so it is let through instead of looping forever; Find then returns the
  // first empty mail's id. Very small sizes run out too: there are only 256 mails of one byte.
  do {
    content.resize(size);
    for (char& c : content) c = static_cast<char>(random());
  } while (by_content_.count(content) != 0 && size > 0);
  const int id = static_cast<int>(contents_.size());
  by_content_.emplace(content, id);
  std::ofstream(path, std::ios::binary).write(content.data(), std::streamsize(content.size()));
  // The move comes last, after the map has its copy and the file is written. The id is the index
  // into both contents_ and paths_, so the two must grow together.
  contents_.push_back(std::move(content));
  paths_.push_back(path);
  return id;
}

int MailSet::Find(const std::string& content) const {
  auto it = by_content_.find(content);
  return it == by_content_.end() ? -1 : it->second;
}

bool MailSet::IsPrefixOfAMail(const std::string& content) const {
  for (const std::string& mail : contents_) {
    // Strictly shorter: a whole mail is not its own prefix. An empty file counts as cut short as
    // soon as the set has a mail that is not empty, so callers try Find first.
    if (content.size() < mail.size() && mail.compare(0, content.size(), content) == 0) return true;
  }
  return false;
}

MailboxContents ReadMailbox(const std::string& directory, const MailSet& mails) {
  MailboxContents contents;
  for (const std::string& name : MailNames(directory)) {
    const std::string content = ReadWholeFile(directory + "/" + name);
    const int id = mails.Find(content);
    contents.files[name] = id;
    // Each name with id -1 gets an entry here; Count relies on that when it calls
    // unknown.at(name).
    if (id < 0) contents.unknown[name] = content;
  }
  return contents;
}

// thread_ is the last member declared, so the flags, counters and mutex exist before Run starts.
// MailSet has no lock: add all mails before making the watcher, and keep the set alive until it
// has stopped.
MailboxWatcher::MailboxWatcher(std::string directory, const MailSet& mails)
    : directory_(std::move(directory)), mails_(mails), thread_([this] { Run(); }) {}

MailboxWatcher::~MailboxWatcher() { Stop(); }

void MailboxWatcher::Stop() {
  stop_ = true;
  // joinable is false after the first join, so the destructor may call Stop again.
  if (thread_.joinable()) thread_.join();
}

void MailboxWatcher::Note(const std::string& what) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Keeps the first ten messages only; the counters go on. They count sightings, not files: one
  // bad file present during 200 scans adds 200.
  if (problems_.size() < 10) problems_.push_back(what);
}

std::string MailboxWatcher::Problems() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string all;
  for (const std::string& p : problems_) all += p + "\n";
  return all;
}

void MailboxWatcher::Run() {
  while (!stop_) {
    for (const std::string& name : MailNames(directory_)) {
      bool opened = false;
      const std::string content = ReadWholeFile(directory_ + "/" + name, &opened);
      // The file may have gone between listing and opening; that is no problem to report.
      if (!opened) continue;
      const int id = mails_.Find(content);
      if (id < 0) {
        const bool partial = mails_.IsPrefixOfAMail(content);
        (partial ? partial_ : corrupted_)++;
        Note(name + ": " + (partial ? "a mail cut short" : "no mail sent") + ", " +
             std::to_string(content.size()) + " bytes");
        continue;
      }
      // Names are never forgotten, so a name that is freed and used again for another mail also
      // counts as changed. Storing the new id below makes each change count once.
      auto seen = seen_.find(name);
      if (seen != seen_.end() && seen->second != id) {
        ++changed_;
        Note(name + ": held mail " + std::to_string(seen->second) + ", now mail " + std::to_string(id));
      }
      seen_[name] = id;
    }
    // Raised after a full pass, so a count above 0 means that the directory was gone through at
    // least once.
    ++scans_;
    // A mail written in place would lie cut short for at least a block's
    // round trip: a short pause between scans misses none of it and leaves
    // the processor to the daemons.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

// ---------------------------------------------------------------------------


Tally Count(const MailSet& mails, const std::map<std::string, SendResult>& results,
            const MailboxContents& mailbox) {
  Tally t;
  t.sent = mails.Count();
  std::map<int, int> arrivals;
  std::map<int, std::string> found_as;
  for (const auto& [name, id] : mailbox.files) {
    if (id < 0) {
      ++t.corrupted;
      t.faults.push_back(name + " holds " + std::to_string(mailbox.unknown.at(name).size()) +
                         " bytes of no mail sent (" +
                         (mails.IsPrefixOfAMail(mailbox.unknown.at(name)) ? "a mail cut short" : "garbage") +
                         ")");
      continue;
    }
    ++arrivals[id];
    // With several copies the last name in the map's order stays; only the check for renamed mails
    // uses it.
    found_as[id] = name;
  }
  for (size_t id = 0; id < mails.Count(); ++id) {
    const int n = arrivals.count(int(id)) ? arrivals[int(id)] : 0;
    // Both figures count mails, not copies: a mail found three times adds 1 to arrived and 1 to
    // duplicated.
    if (n > 0) ++t.arrived;
    if (n > 1) {
      ++t.duplicated;
      t.faults.push_back(mails.Path(int(id)) + " arrived " + std::to_string(n) + " times");
    }
    // Matches only if tqsend prints the path exactly as it was given to it.
    auto r = results.find(mails.Path(int(id)));
    if (r == results.end()) {
      t.faults.push_back(mails.Path(int(id)) + " has no result line");
      continue;
    }
    const int result = r->second.result;
    if (result == 0) {
      ++t.delivered;
      if (n == 0) t.faults.push_back(mails.Path(int(id)) + " reported delivered but did not arrive");
      const std::string& remote = r->second.remote;
      // Only the file name is compared, after the last slash of either kind; without one, npos + 1
      // is 0 and the whole string is taken. A remote ending in MLBOXFIL.007 whose mail lies in
      // MLBOXFIL.009 counts as renamed, which is not a fault.
      if (n > 0 && remote.substr(remote.find_last_of("/\\") + 1) != found_as[int(id)]) ++t.renamed;
    } else if (result == 5 || result == 8) {
      ++t.not_delivered;
      // An upload whose last answers were lost may have put the whole mail
      // in place all the same; never a part of it.
      if (n > 0) ++t.failed_but_arrived;
    } else {
      // Any other result counts neither as delivered nor as not delivered, so it shows up only as
      // a fault.
      t.faults.push_back(mails.Path(int(id)) + " ended with result " + std::to_string(result));
    }
  }
  return t;
}

std::string Figures(const Tally& t, const MailboxWatcher* watcher) {
  char line[500];
  int n = std::snprintf(line, sizeof line,
                        "mails sent %zu, delivered %zu, not delivered %zu, arrived %zu, duplicated %zu, "
                        "corrupted %zu",
                        t.sent, t.delivered, t.not_delivered, t.arrived, t.duplicated, t.corrupted);
  // snprintf returns the length it wanted, which may exceed the buffer. Without this check the
  // remaining size would wrap around to a huge value; the same holds for the next part.
  if (watcher != nullptr && n > 0 && size_t(n) < sizeof line) {
    n += std::snprintf(line + n, sizeof line - size_t(n),
                       ", partial seen %llu (corrupted seen %llu, changed seen %llu, in %llu scans)",
                       static_cast<unsigned long long>(watcher->partial()),
                       static_cast<unsigned long long>(watcher->corrupted()),
                       static_cast<unsigned long long>(watcher->changed()),
                       static_cast<unsigned long long>(watcher->scans()));
  }
  if (n > 0 && size_t(n) < sizeof line) {
    std::snprintf(line + n, sizeof line - size_t(n),
                  "; not delivered but arrived whole %zu; published under another number than chosen %zu",
                  t.failed_but_arrived, t.renamed);
  }
  return line;
}

FaultCounts CountFaults(const StationSet& lan) {
  FaultCounts counts;
  for (size_t k = 0; k < lan.Count(); ++k) {
    const std::string log = lan.Log(k);
    unsigned long long d = 0, x = 0, u = 0;
    // "tqnetd: faults: ...", not "tqnetd: session faults: ...".
    size_t at = log.rfind(": faults: ");
    // The + 2 skips the ": " so that the text starts at "faults:". All three numbers must be read,
    // otherwise the station adds nothing. Only the last such line of a log counts, so figures from
    // before a restart are left out.
    if (at != std::string::npos &&
        std::sscanf(log.c_str() + at + 2, "faults: %llu datagrams, %llu dropped, %llu duplicated", &d, &x, &u) == 3) {
      counts.datagrams += d;
      counts.dropped += x;
      counts.duplicated += u;
    }
    at = log.rfind("session faults: ");
    if (at != std::string::npos &&
        std::sscanf(log.c_str() + at, "session faults: %llu datagrams, %llu dropped, %llu duplicated", &d, &x,
                    &u) == 3) {
      counts.session_datagrams += d;
      counts.session_dropped += x;
      counts.session_duplicated += u;
    }
  }
  return counts;
}

std::string FaultFigures(const StationSet& lan) {
  const FaultCounts c = CountFaults(lan);
  return "daemons' datagrams " + std::to_string(c.datagrams) + ", dropped " + std::to_string(c.dropped) +
         ", duplicated " + std::to_string(c.duplicated) + "; sessions' datagrams " +
         std::to_string(c.session_datagrams) + ", dropped " + std::to_string(c.session_dropped) +
         ", duplicated " + std::to_string(c.session_duplicated);
}

// Without these checks a run could pass although no fault ever touched a block. They need a drop
// rate, and with doubles a duplication rate, high enough to strike at least once in the traffic
// sent.
void ExpectFaultsOnTheBlockPath(const FaultCounts& c, bool sealed, bool doubles) {
  if (sealed) {
    EXPECT_GT(c.session_datagrams, 0u) << "no block went from a session socket";
    EXPECT_GT(c.session_dropped, 0u) << "no datagram of a session socket was dropped";
    if (doubles) {
      EXPECT_GT(c.session_duplicated, 0u) << "no datagram of a session socket was doubled";
    }
  } else {
    EXPECT_EQ(c.session_datagrams, 0u) << "without a key every datagram goes through the daemon";
    EXPECT_GT(c.dropped, 0u) << "no datagram of a daemon was dropped";
    if (doubles) {
      EXPECT_GT(c.duplicated, 0u) << "no datagram of a daemon was doubled";
    }
  }
}

void ExpectSound(const Tally& t, const MailboxWatcher* watcher) {
  std::string faults;
  for (const std::string& f : t.faults) faults += f + "\n";
  EXPECT_TRUE(t.faults.empty()) << faults;
  EXPECT_EQ(t.duplicated, 0u);
  EXPECT_EQ(t.corrupted, 0u);
  // Each mail that arrived must belong to one of the two groups: of 15 sent, 13 delivered and 2
  // not, one of which arrived whole, 14 must be found. A mail that arrived without a result line
  // breaks the sum.
  EXPECT_EQ(t.arrived, t.delivered + t.failed_but_arrived);
  if (watcher != nullptr) {
    EXPECT_EQ(watcher->partial() + watcher->corrupted() + watcher->changed(), 0u) << watcher->Problems();
    // No problems in no scans would prove nothing.
    EXPECT_GT(watcher->scans(), 0u);
  }
}

void Collect(const SendRun& run, const std::vector<std::string>& files,
             std::map<std::string, SendResult>& results) {
  EXPECT_EQ(run.results.size(), files.size()) << run.output;
  bool all_delivered = true;
  for (const SendResult& r : run.results) {
    // A later result for the same file replaces the earlier one, so a mail sent again counts by
    // its last try.
    results[r.file] = r;
    if (r.result != 0) all_delivered = false;
  }
  // 0 is expected only if each file has a line and each line says 0, otherwise 1. A sender killed
  // at its time limit has -1 and fails either way.
  EXPECT_EQ(run.exit_status, all_delivered && run.results.size() == files.size() ? 0 : 1) << run.output;
}

}  // namespace tq::faults
