#include "tests/harness/station_lan.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/held_port.h"
#include "tests/support/whole_files.h"

namespace tq::harness {

using testing::BaseEnvironment;
using testing::ChildPlan;
using testing::StartChild;
using testing::WaitForChild;
namespace {

namespace fs = std::filesystem;

// A mailbox path longer than this would not leave room for a mail's name in
// the file service's request.
constexpr size_t kMailboxPathLimit = 53;
// Counted for each station's wait separately, so a LAN of three may take up to three times this
// before Start() gives up.
constexpr int kReadyTimeoutMs = 10000;
// Applied once after SIGTERM and again after SIGKILL, so ending one stubborn daemon can take twice
// this.
constexpr int kStopTimeoutMs = 5000;

std::string Lower(std::string text) {
  // The cast to unsigned char matters: tolower() is undefined for a negative value other than EOF,
  // which a plain char above 0x7f can be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string TempBase() {
  // TMPDIR is taken only when it is absolute and at most 20 bytes long, so "/var/tmp" (8 bytes) is
  // used. An unset, empty, relative or longer value falls back to /tmp, which keeps the mailbox
  // paths short.
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir && *tmpdir == '/' && std::strlen(tmpdir) <= 20) return tmpdir;
  return "/tmp";
}

std::string Tail(const std::string& text, size_t bytes) {
  return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

bool IsSocket(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Takes a wait status and words it to follow "the daemon of PC01" in a failure message.
std::string StatusText(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

}  // namespace

const char* TqpostBinary() {
#ifdef TQPOST_BINARY
  return TQPOST_BINARY;
#else
  return nullptr;
#endif
}

const char* TqnetdBinary() {
#ifdef TQNETD_BINARY
  return TQNETD_BINARY;
#else
  return nullptr;
#endif
}

std::string MissingBinaries(std::initializer_list<std::string> programs) {
  std::string missing;
  for (const std::string& program : programs) {
    // A name other than the two known ones also gets nullptr and is reported as missing, so a
    // misspelt program skips or fails a test instead of passing unnoticed.
    const char* path = program == "tqpost" ? TqpostBinary() : program == "tqnetd" ? TqnetdBinary() : nullptr;
    if (path == nullptr) {
      missing += (missing.empty() ? "" : " and ") + program;
    } else if (access(path, X_OK) != 0) {
      missing += (missing.empty() ? "" : " and ") + program + " (" + path + " is not there)";
    }
  }
  // With neither program configured the result reads "tqpost and tqnetd: not built in this tree
  // yet". Callers take an empty string to mean that nothing is missing.
  return missing.empty() ? missing : missing + ": not built in this tree yet";
}

std::string FixturePath(const std::string& name) { return std::string(TQ_HARNESS_FIXTURE_DIR) + "/" + name; }

StationLan::StationLan(StationLanOptions options) : options_(std::move(options)), scratch_(TempBase()) {
  if (!scratch_.Made()) {
    throw std::runtime_error("cannot make a directory in " + TempBase() + ": " + std::strerror(errno));
  }
  root_ = scratch_.path();
  editor_ = root_ + "/editor.sh";
  pager_ = root_ + "/pager.sh";
  fs::copy_file(FixturePath("fake_editor.sh"), editor_);
  fs::copy_file(FixturePath("fake_pager.sh"), pager_);
  for (const std::string& script : {editor_, pager_}) {
    // Replaces the copies' mode with 0750, so the scripts can be executed whatever mode the
    // fixtures had.
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }

  int machine_no = options_.first_machine_no;
  for (const std::string& name : options_.stations) {
    Station station;
    station.name = name;
    station.machine_no = machine_no++;
    // Names must differ in more than letter case: PC01 and pc01 would share one directory, device
    // and log.
    std::string lower = Lower(name);
    station.work_dir = root_ + "/" + lower;
    station.mailbox = station.work_dir + "/mailbox";
    station.device = root_ + "/" + lower + ".sock";
    station.log = root_ + "/" + lower + ".log";
    if (station.mailbox.size() > kMailboxPathLimit) {
      throw std::runtime_error("mailbox path too long for a mail name: " + station.mailbox);
    }
    // This also makes work_dir, the mailbox's parent, which WriteConfig() needs in place for
    // TQPOST.CFG.
    fs::create_directories(station.mailbox);
    stations_.push_back(std::move(station));
  }
  // Runs only after the table is complete, because each station's file lists the machines of all
  // stations.
  for (int k = 0; k < Count(); ++k) WriteConfig(k);
  if (options_.sealed) {
    const std::string key = root_ + "/lan.key";
    // The temporary stream is closed at the end of this statement, so the key is on file before
    // its mode is narrowed to the owner. Launch() names the same path to every daemon.
    std::ofstream(key) << "3b7e2a91c4d05f68e1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708\n";
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  }
}

// The daemons are ended first, while their directories still exist. scratch_ is destroyed after
// this body, so Keep() has to be called here to have an effect.
StationLan::~StationLan() {
  for (Station& station : stations_) {
    if (station.pid <= 0) continue;
    kill(station.pid, SIGTERM);
    int status = 0;
    if (!WaitForChild(station.pid, kStopTimeoutMs, &status)) {
      std::cerr << "StationLan: " << station.name << "'s daemon did not end on SIGTERM; killed\n";
      // The negative pid addresses the whole process group that Launch() gave the daemon, so
      // children it may have left in that group end too.
      kill(-station.pid, SIGKILL);
      WaitForChild(station.pid, kStopTimeoutMs, &status);
    }
    station.pid = -1;
  }
  if (::testing::Test::HasFailure()) {
    std::cerr << "StationLan: the test failed; its stations are kept in " << root_ << "\n";
    scratch_.Keep();
  }
}

const StationLan::Station& StationLan::At(int k) const {
  // Checked before the cast, so a negative index throws as well as one past the end.
  if (k < 0 || k >= Count()) throw std::out_of_range("no station " + std::to_string(k));
  return stations_[static_cast<size_t>(k)];
}

void StationLan::WriteConfig(int k) const {
  const Station& station = At(k);
  std::string text;
  auto line = [&](const std::string& content) { text += content + "\r\n"; };
  line("; TQPOST.CFG of station " + station.name);
  line("EDITOR=" + (options_.editor_command.empty() ? editor_ : options_.editor_command));
  line("PAGGER=" + (options_.pager_command.empty() ? pager_ : options_.pager_command));
  for (const Station& other : stations_) {
    line("M" + std::to_string(other.machine_no) + "=" + other.name + ";" + other.mailbox);
  }
  for (const std::string& title : options_.title_lines) line("T = " + title);
  for (const std::string& extra : options_.extra_lines) line(extra);
  // Binary mode keeps the CR LF pairs as they were put together above.
  std::ofstream out(ConfigPath(k), std::ios::binary);
  out << text;
  // One check covers opening, writing and flushing: a stream that failed to open or write stays in
  // a failed state.
  if (!out.flush()) throw std::runtime_error("cannot write the customization file of " + station.name);
}

std::string StationLan::DaemonLog(int k) const { return testing::ReadWholeFile(At(k).log); }

::testing::AssertionResult StationLan::Start() {
  if (started_) return ::testing::AssertionFailure() << "the stations were started already";
  if (std::string missing = MissingBinaries({"tqnetd"}); !missing.empty()) {
    return ::testing::AssertionFailure() << missing;
  }
  // Set only after the check for the program, and never cleared. A later failure in here leaves
  // the LAN marked as started, and Start() refuses a second call.
  started_ = true;
  // Held until each daemon takes its own: no other process can take one
  // in between.
  for (Station& station : stations_) {
    // All ports are chosen before the first launch, since each daemon's command line names the
    // ports of all its peers.
    station.port = testing::FreeUdpPort();
    if (station.port < 0) return ::testing::AssertionFailure() << "cannot find a free UDP port on 127.0.0.1";
  }
  for (Station& station : stations_) {
    if (auto launched = Launch(station); !launched) return launched;
  }

  // Waiting begins when all daemons have been launched, so they get ready side by side.
  for (Station& station : stations_) {
    if (auto ready = WaitForDevice(station); !ready) return ready;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult StationLan::WaitForDevice(Station& station) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
  while (!IsSocket(station.device)) {
    int status = 0;
    // WNOHANG makes this a poll: 0 means the daemon still runs. An early death is thus reported at
    // once, with its log, and not after the full timeout.
    if (waitpid(station.pid, &status, WNOHANG) == station.pid) {
      // The child has just been reaped and its number may be given to another process, so the
      // destructor must not signal it.
      station.pid = -1;
      return ::testing::AssertionFailure() << "the daemon of " << station.name << " " << StatusText(status)
                                           << " before its device was ready; its log:\n"
                                           << Tail(testing::ReadWholeFile(station.log), 2000);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return ::testing::AssertionFailure() << "the device " << station.device << " of " << station.name
                                           << " did not appear within " << kReadyTimeoutMs
                                           << " ms; the daemon's log:\n"
                                           << Tail(testing::ReadWholeFile(station.log), 2000);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ::testing::AssertionSuccess();
}

void StationLan::Kill(int k) {
  // A negative k turns into a huge index here, and at() throws std::out_of_range for it.
  Station& station = stations_.at(static_cast<size_t>(k));
  if (station.pid <= 0) return;
  kill(-station.pid, SIGKILL);
  int status = 0;
  WaitForChild(station.pid, kStopTimeoutMs, &status);
  station.pid = -1;
}

::testing::AssertionResult StationLan::Restart(int k) {
  Station& station = stations_.at(static_cast<size_t>(k));
  if (station.pid > 0) {
    // A daemon that did not end cleanly is not started again; its failure is the result.
    if (auto stopped = Stop(k); !stopped) return stopped;
  }
  // A device left by a daemon that was killed stays until the new one
  // replaces it: wait for the new one's own.
  struct stat before {};
  const bool left = lstat(station.device.c_str(), &before) == 0;
  if (auto launched = Launch(station); !launched) return launched;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
  for (;;) {
    struct stat now {};
    // With no device left behind, the loop ends on its first pass and WaitForDevice() does all the
    // waiting.
    if (!left || (lstat(station.device.c_str(), &now) == 0 && now.st_ino != before.st_ino)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      return ::testing::AssertionFailure() << station.name << "'s new daemon did not replace its device";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WaitForDevice(station);
}

::testing::AssertionResult StationLan::Launch(Station& station) {
  std::vector<std::string> argv{TqnetdBinary(), "--station", station.name, "--listen",
                                "127.0.0.1:" + std::to_string(station.port)};
  // The index comes from the address, so the argument must be an element of stations_ itself; a
  // copy would give a meaningless number.
  const int self = static_cast<int>(&station - stations_.data());
  for (int k = 0; k < Count(); ++k) {
    if (k == self) continue;
    int port = stations_[static_cast<size_t>(k)].port;
    // A route changes one direction only. With {0, 1, 5000}, station 0 is told that station 1 is
    // at port 5000, while station 1 still gets station 0's own port unless a second route says
    // otherwise. If several routes match, the last one counts.
    for (const PeerRoute& route : options_.routes) {
      if (route.station == self && route.peer == k) port = route.port;
    }
    argv.push_back("--peer");
    argv.push_back(stations_[static_cast<size_t>(k)].name + "=127.0.0.1:" + std::to_string(port));
  }
  for (const std::string& arg : {std::string("--mailbox"), station.mailbox, std::string("--device"), station.device,
                                 std::string("--tick-ms"), std::to_string(options_.tick_ms)}) {
    argv.push_back(arg);
  }
  if (options_.sealed) {
    argv.push_back("--key-file");
    argv.push_back(root_ + "/lan.key");
  }
  argv.insert(argv.end(), options_.daemon_arguments.begin(), options_.daemon_arguments.end());
  const int socket = testing::HandOverHeldPort(argv);
  ChildPlan plan(argv, BaseEnvironment(false), station.work_dir, SIGTERM);
  plan.PassSocket(socket);

  // O_APPEND lets a restarted daemon continue the log of the one before it.
  int log = open(station.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log < 0 || null < 0) {
    if (log >= 0) close(log);
    if (null >= 0) close(null);
    return ::testing::AssertionFailure() << "cannot open " << station.log << " or /dev/null";
  }
  plan.InputFrom(null);
  plan.OutputTo(log);
  // Makes the kill(-pid, SIGKILL) calls in Kill(), Stop() and the destructor possible.
  plan.OwnProcessGroup();
  pid_t pid = StartChild(plan);
  // Saved at once, because the close() calls below may overwrite errno.
  int fork_error = errno;
  close(log);
  close(null);
  if (socket >= 0) close(socket);
  if (pid < 0) {
    return ::testing::AssertionFailure() << "cannot start the daemon of " << station.name << ": "
                                         << std::strerror(fork_error);
  }
  station.pid = pid;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult StationLan::Stop(int k) {
  Station& station = stations_.at(static_cast<size_t>(k));
  if (station.pid <= 0) return ::testing::AssertionFailure() << station.name << "'s daemon does not run";
  kill(station.pid, SIGTERM);
  int status = 0;
  bool ended = WaitForChild(station.pid, kStopTimeoutMs, &status);
  if (!ended) {
    kill(-station.pid, SIGKILL);
    WaitForChild(station.pid, kStopTimeoutMs, &status);
  }
  // Cleared before the results are told apart, so Running() is false even when Stop() reports a
  // failure.
  station.pid = -1;
  if (!ended) return ::testing::AssertionFailure() << station.name << "'s daemon did not end on SIGTERM";
  // Only exit status 0 counts as clean. A daemon that dies of the SIGTERM itself fails here, so it
  // has to handle the signal.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return ::testing::AssertionFailure() << station.name << "'s daemon " << StatusText(status)
                                         << " on SIGTERM; its log:\n"
                                         << Tail(testing::ReadWholeFile(station.log), 2000);
  }
  return ::testing::AssertionSuccess();
}

std::unique_ptr<PtySession> StationLan::OpenTqpost(int k, std::vector<std::string> arguments,
                                                   std::vector<std::string> environment, bool utf8) const {
  return std::make_unique<PtySession>(TqpostOptions(k, std::move(arguments), std::move(environment), utf8));
}

PtyOptions StationLan::TqpostOptions(int k, std::vector<std::string> arguments, std::vector<std::string> environment,
                                     bool utf8) const {
  const Station& station = At(k);
  // The result is a plain value with no room for a failure, hence the exception; tests call
  // TQ_SKIP_UNLESS_BUILT first.
  if (std::string missing = MissingBinaries({"tqpost"}); !missing.empty()) throw std::runtime_error(missing);
  PtyOptions options;
  options.argv.push_back(TqpostBinary());
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  // The caller's entries come after this one. The start-up tests pass a TQNET_DEVICE of their own
  // that way, to point at a socket that does not exist.
  options.environment.push_back("TQNET_DEVICE=" + station.device);
  options.environment.insert(options.environment.end(), environment.begin(), environment.end());
  options.working_directory = station.work_dir;
  options.utf8 = utf8;
  return options;
}

}  // namespace tq::harness
