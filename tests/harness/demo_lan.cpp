/*
 * Prepares a private copy of the demo's surroundings on disk, works out beforehand where run.sh
 * will put its pid files, and watches the station processes through those files. The constructor
 * fills the paths and the port base in an order that matters, since the runtime directory's name
 * is built from all of them. The environment, the terminal sessions and the pid lookups then read
 * that state without changing it. Station processes are not children of the test, so they are
 * followed by pid and /proc, while RunCommand reaps the commands it starts itself.
 */
#include "tests/harness/demo_lan.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/held_port.h"
#include "tests/harness/station_lan.h"

namespace tq::harness {

using testing::ChildPlan;
using testing::StartChild;
using testing::WaitForChild;
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Bounds the wait for each station after SIGTERM, and the wait for a command that RunCommand has
// killed.
constexpr int kStopTimeoutMs = 5000;

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char above 0x7F can be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

void CopyScript(const std::string& from, const std::string& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

}  // namespace

// Four steps up from <source>/tests/harness/fixtures/x: fixtures, harness, tests, then the source
// root. The name x is only a placeholder to strip and need not exist.
std::string SourceRoot() {
  // The fixtures lie in <source>/tests/harness/fixtures.
  return fs::path(FixturePath("x")).parent_path().parent_path().parent_path().parent_path().string();
}

std::string DemoScript() { return SourceRoot() + "/run.sh"; }

std::string BuildDir() {
  // tqpost is <build>/frame/tqpost.
  const char* tqpost = TqpostBinary();
  return tqpost == nullptr ? std::string() : fs::path(tqpost).parent_path().parent_path().string();
}

DemoLan::DemoLan(const std::string& repo_link, const DemoLan* beside) {
  if (!scratch_.Made()) throw std::runtime_error(std::string("cannot make a directory in /tmp: ") + std::strerror(errno));
  root_ = scratch_.path();
  // A shared directory lies outside this demo's own root, so the demo that owns it must outlive
  // this one. The two still get separate runtime folders, because the port base and the CRC are
  // part of the folder's name.
  xdg_runtime_ = beside != nullptr ? beside->xdg_runtime_ : root_ + "/run";
  fs::create_directories(xdg_runtime_);
  repo_ = SourceRoot();
  stand_ins_ = root_;
  if (!repo_link.empty()) {
    fs::path link = fs::path(root_) / repo_link;
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(repo_, link);
    repo_ = link.string();
    stand_ins_ = link.parent_path().string();
  }
  CopyScript(FixturePath("fake_editor.sh"), stand_ins_ + "/editor.sh");
  CopyScript(FixturePath("fake_pager.sh"), stand_ins_ + "/pager.sh");
  port_base_ = testing::FreeConsecutiveUdpPorts(3);
  if (port_base_ == 0) throw std::runtime_error("cannot find three free consecutive UDP ports on 127.0.0.1");
  // As run.sh names it: uid, port base and the CRC (cksum) of the demo
  // directory's full path.
  std::string crc;
  // The demo directory need not exist yet: weakly_canonical resolves the part that does and
  // appends the rest.
  const std::string demo_dir = fs::weakly_canonical(root_ + "/demo").string();
  // The path travels as $1, so blanks or quotes in it are not parsed by the shell. printf adds no
  // newline, which would change the CRC, and cut drops the byte count that cksum prints after it.
  if (RunCommand({"/bin/sh", "-c", "printf '%s' \"$1\" | cksum | cut -d' ' -f1", "sh", demo_dir}, {"PATH=/usr/bin:/bin"},
                 &crc) != 0 ||
      crc.empty()) {
    throw std::runtime_error("cksum failed: " + crc);
  }
  // "123\n" is cut from index 3, leaving "123". Were there nothing but newlines, npos + 1 wraps to
  // 0 and the whole string goes.
  crc.erase(crc.find_last_not_of('\n') + 1);
  runtime_dir_ = xdg_runtime_ + "/tqpost-demo-" + std::to_string(getuid()) + "-" + std::to_string(port_base_) + "-" + crc;
}

DemoLan::~DemoLan() {
  // A test that ended early leaves its stations behind: they run in
  // sessions of their own, out of reach of the terminal's group.
  for (const std::string& station : kDemoStations) {
    pid_t pid = StationPid(station);
    if (pid <= 0 || !Alive(pid)) continue;
    std::cerr << "DemoLan: station " << station << " still runs; stopped\n";
    kill(pid, SIGTERM);
    auto deadline = Clock::now() + std::chrono::milliseconds(kStopTimeoutMs);
    while (Alive(pid) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (Alive(pid)) kill(pid, SIGKILL);
  }
  if (::testing::Test::HasFailure()) {
    std::cerr << "DemoLan: the test failed; the demo is kept in " << root_ << "\n";
    // Must happen in the destructor's body: scratch_ is destroyed only after it, and that is when
    // the directory would be removed.
    scratch_.Keep();
  }
}

std::vector<std::string> DemoLan::Environment() const {
  std::vector<std::string> environment = {
      "TQ_DEMO_DIR=" + root_ + "/demo",
      "XDG_RUNTIME_DIR=" + xdg_runtime_,
      "TQ_DEMO_PORT_BASE=" + std::to_string(port_base_),
      "TQ_DEMO_BUILD_DIR=" + BuildDir(),
      "TQ_EDITOR=" + stand_ins_ + "/editor.sh",
      "TQ_PAGER=" + stand_ins_ + "/pager.sh",
      std::string(kEditorInputVariable) + "=" + EditorInputPath(),
      std::string(kPagerLogVariable) + "=" + PagerLogPath(),
  };
  // The stamps of mail and the clock of the test agree.
  if (const char* tz = std::getenv("TZ")) environment.push_back(std::string("TZ=") + tz);
  return environment;
}

std::unique_ptr<PtySession> DemoLan::Open(std::vector<std::string> arguments, bool utf8) const {
  PtyOptions options;
  options.argv.push_back(Script());
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.environment = Environment();
  options.working_directory = root_;
  options.utf8 = utf8;
  return std::make_unique<PtySession>(std::move(options));
}

std::string DemoLan::StationDir(const std::string& station) const { return root_ + "/demo/" + Lower(station); }

std::string DemoLan::MailboxDir(const std::string& station) const { return StationDir(station) + "/mailbox"; }

pid_t DemoLan::StationPid(const std::string& station) const {
  std::ifstream in(RuntimeDir() + "/" + Lower(station) + ".pid");
  long pid = 0;
  // A missing or empty file and text that is no number all end here as 0, which Alive takes as not
  // running.
  if (!(in >> pid)) return 0;
  return static_cast<pid_t>(pid);
}

bool DemoLan::Alive(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only tests that the pid exists. Any error but ESRCH, such as
  // EPERM, still means that there is a process.
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  // A station that has ended but is not yet reaped by anyone is gone too.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (std::getline(stat, line)) {
    // The line reads like "123 (name) S 1", with the state two characters after the closing
    // parenthesis. The search runs from the end because the name may itself contain parentheses.
    size_t paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z') return false;
  }
  return true;
}

::testing::AssertionResult DemoLan::WaitForStationsStopped(std::chrono::milliseconds timeout) const {
  // The pids are read once, before the loop: when a station's pid file goes, its process may still
  // run and could no longer be found.
  std::vector<pid_t> pids;
  for (const std::string& station : kDemoStations) pids.push_back(StationPid(station));
  auto deadline = Clock::now() + timeout;
  for (;;) {
    std::string running;
    for (size_t i = 0; i < kDemoStations.size(); ++i) {
      bool pid_file = fs::exists(RuntimeDir() + "/" + Lower(kDemoStations[i]) + ".pid");
      if (Alive(pids[i]) || pid_file) {
        running += " " + kDemoStations[i] + (pid_file ? " (pid file)" : "") + (Alive(pids[i]) ? " (runs)" : "");
      }
    }
    if (running.empty()) return ::testing::AssertionSuccess();
    // Tested after the scan, so even a timeout of zero looks at the stations once.
    if (Clock::now() >= deadline) {
      return ::testing::AssertionFailure() << "after " << timeout.count() << " ms these stations are not stopped:"
                                           << running;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               std::string* output, std::chrono::milliseconds timeout) {
  output->clear();
  ChildPlan plan(argv, environment, "", SIGKILL);
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  plan.OutputTo(pipe_fds[1]);
  pid_t pid = StartChild(plan);
  // While the parent held this end open, read could never report the end of the pipe.
  close(pipe_fds[1]);
  if (pid < 0) {
    close(pipe_fds[0]);
    return -1;
  }
  // A program it started in the background (a server) may keep the pipe
  // open: reading ends with the command, not with the pipe.
  auto deadline = Clock::now() + timeout;
  int status = 0;
  bool ended = false;
  bool closed = false;
  std::array<char, 4096> buffer;
  while (Clock::now() < deadline) {
    // Asked before the pipe is read, so what the command wrote before it ended is already there to
    // be read. Once reaped, the pid must not be waited for again.
    if (!ended) ended = waitpid(pid, &status, WNOHANG) == pid;
    bool got = false;
    pollfd fd{pipe_fds[0], POLLIN, 0};
    if (!closed && poll(&fd, 1, 20) > 0) {
      ssize_t n = read(pipe_fds[0], buffer.data(), buffer.size());
      if (n > 0) {
        output->append(buffer.data(), static_cast<size_t>(n));
        got = true;
      } else if (n == 0) {
        closed = true;
      }
    } else if (closed) {
      // A pipe at its end makes poll return at once, so this sleep paces the loop instead.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Leaves only after a round without data: 5000 bytes left in the pipe take a read of 4096, one
    // of 904 and then an empty round.
    if (ended && !got) break;
  }
  close(pipe_fds[0]);
  if (!ended) {
    kill(pid, SIGKILL);
    WaitForChild(pid, kStopTimeoutMs, &status);
    return -1;
  }
  // A command ended by a signal has no exit status and gives -1, as do a failed pipe and a failed
  // start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tq::harness
