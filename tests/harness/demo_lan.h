// DemoLan: the demo LAN of ./run.sh in a place of its own, for tests that
// run the demo command itself.
//
// Everything lies under one temporary root (removed at the end unless the
// test failed): the demo directory (TQ_DEMO_DIR), the runtime directory
// under which run.sh keeps its station sockets, pid files and session files
// (XDG_RUNTIME_DIR; or another demo's, for two demos of one user side by
// side), the pager and editor stand-ins and their files.  The
// three stations get three free consecutive UDP ports (TQ_DEMO_PORT_BASE),
// and run.sh uses the build folder of this test (TQ_DEMO_BUILD_DIR), which
// already holds tqpost and tqnetd.
//
// Environment() gives all of it as "NAME=value" entries; Open() runs
// run.sh under a pseudo-terminal with them.  Given a repo link (a path under
// the root, such as "a b/tqpost"), the demo runs from a symbolic link to
// this source tree made there, and the stand-ins lie beside the link: a
// checkout in a place of the user's choosing.  The destructor stops whatever
// station the demo left running.
#ifndef TQ_TESTS_HARNESS_DEMO_LAN_H_
#define TQ_TESTS_HARNESS_DEMO_LAN_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/pty_session.h"
#include "tests/support/scratch_dir.h"

namespace tq::harness {

// The demo's stations, as run.sh names them.
inline const std::vector<std::string> kDemoStations = {"PC01", "PC02", "PC03"};

// This source tree, its run.sh, and the build folder of this test.
std::string SourceRoot();
std::string DemoScript();
std::string BuildDir();

class DemoLan {
 public:
  // Throws std::runtime_error when the directories or ports cannot be had.
  // With `beside`, the demo shares that demo's XDG_RUNTIME_DIR, as a second
  // demo of the same user does.
  explicit DemoLan(const std::string& repo_link = "", const DemoLan* beside = nullptr);
  ~DemoLan();
  DemoLan(const DemoLan&) = delete;
  DemoLan& operator=(const DemoLan&) = delete;

  std::vector<std::string> Environment() const;
  // ./run.sh with the arguments (e.g. "PC02"), on a UTF-8 or a C terminal.
  std::unique_ptr<PtySession> Open(std::vector<std::string> arguments = {}, bool utf8 = true) const;

  const std::string& Root() const { return root_; }
  // The source tree that run.sh runs from, and that run.sh.
  const std::string& Repo() const { return repo_; }
  std::string Script() const { return repo_ + "/run.sh"; }
  // Station directories under the demo directory: "pc02", its "mailbox".
  std::string StationDir(const std::string& station) const;
  std::string MailboxDir(const std::string& station) const;
  // What the editor stand-in writes into the work file (UTF-8 on a UTF-8
  // terminal: the demo's editor wrapper converts it).
  std::string EditorInputPath() const { return root_ + "/typed.txt"; }
  // Every file the pager stand-in showed, one after the other.
  std::string PagerLogPath() const { return root_ + "/pager.log"; }
  // Where run.sh keeps the pid files, the device sockets and the sessions:
  // a folder of its own for each demo directory and port base.
  std::string RuntimeDir() const { return runtime_dir_; }
  int PortBase() const { return port_base_; }

  // The pid in a station's pid file; 0 when there is none.
  pid_t StationPid(const std::string& station) const;
  // Whether that pid names a running process.
  static bool Alive(pid_t pid);
  // Waits until no station of the demo runs and their pid files are gone.
  ::testing::AssertionResult WaitForStationsStopped(std::chrono::milliseconds timeout) const;

 private:
  testing::ScratchDir scratch_{"/tmp"};  // kept when the test failed
  std::string root_;
  std::string repo_;
  std::string stand_ins_;  // the directory of the editor and pager stand-ins
  std::string xdg_runtime_;
  std::string runtime_dir_;
  int port_base_ = 0;
};

// Runs a command to its end (at most timeout) with the given environment;
// its standard output and error in *output.  The exit status, or -1 when it
// did not end in time (it is then killed).
int RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               std::string* output, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

}  // namespace tq::harness

#endif  // TQ_TESTS_HARNESS_DEMO_LAN_H_
