// The README's "Setting up real machines", followed as written, on two
// machines: pc01 and pc02, each a network namespace of its own, joined by a
// veth pair and holding the README's addresses 192.168.10.1 and .2 (set
// inside the namespaces only: the host's network is not touched and nothing
// is sent outside them).
//
// The build is installed with `cmake --install` under a temporary prefix;
// the commands are the README's own lines, read from README.md and run with
// /bin/sh in the machine's namespace, as root, with only these changes:
//   - "sudo " is dropped (the test is root already);
//   - "/usr/local" is the temporary prefix and "/srv/tq/" a temporary
//     directory's, since a test never writes to fixed places;
//   - on pc02 PC01/pc01/192.168.10.1 and PC02/pc02/192.168.10.2 trade places,
//     as the README asks of the other machines;
//   - the key goes to pc02 with `cp -p` in place of `scp -p`;
//   - pc02 takes the service route: the installed example tqnetd.conf, with
//     pc02's settings, run by the installed user unit's ExecStart line (%h
//     being the home), since no user systemd runs here.
// Each machine has a home, a runtime directory (XDG_RUNTIME_DIR, as a login
// gives) and a working directory of its own.  pc01's tqpost sends a mail
// through the installed tqedit; it must arrive in pc02's mailbox, and
// pc02's tqpost must announce it.
//
// Needs root and `ip netns`; skipped otherwise.  The namespaces are named
// after this process, removed at the end, and leftovers of runs that died
// are removed at the start.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/demo_lan.h"
#include "tests/harness/harness.h"
#include "tests/harness/lan_mail.h"
#include "tests/install/readme_blocks.h"
#include "tests/support/child_process.h"
#include "tests/support/network_namespaces.h"

namespace tq::harness {

using testing::BaseEnvironment;
using testing::NetworkNamespaces;
using testing::ChildPlan;
using testing::StartChild;
using testing::WaitForChild;
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// pc01's lines made pc02's: the names and addresses of the two trade places.
std::string ForPc02(std::string text) {
  for (auto [a, b] : {std::pair<std::string, std::string>{"PC01", "PC02"}, {"pc01", "pc02"},
                      {"192.168.10.1:", "192.168.10.2:"}}) {
    text = Replace(Replace(Replace(text, a, "\x01"), b, a), "\x01", b);
  }
  return text;
}

// The two machines' namespaces, "tqreadme-PID-1" and "-2", joined by a
// veth pair with the README's addresses.
bool WireMachines(NetworkNamespaces& machines) {
  return machines.Veth("1", "eth0", "2", "eth0") && machines.Up("1", "eth0", "192.168.10.1/24") &&
         machines.Up("2", "eth0", "192.168.10.2/24");
}

// One machine: its namespace, its user's home, runtime and working
// directories, and the environment its user's commands run in.
struct Machine {
  std::string netns;
  std::string dir;
  std::string Home() const { return dir + "/home"; }
  std::string Runtime() const { return dir + "/run"; }
  std::string Work() const { return dir + "/work"; }
  std::string Device() const { return Runtime() + "/tqnet/device"; }
  std::vector<std::string> Environment(const std::string& prefix) const {
    return {"PATH=" + prefix + "/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + Home(), "USER=root",
            "XDG_RUNTIME_DIR=" + Runtime(), "LANG=C", "LC_ALL=C", "TERM=vt100"};
  }
};

// A daemon started in the background, stopped at the end.
class Background {
 public:
  Background(std::vector<std::string> argv, std::vector<std::string> environment, const std::string& log)
      : log_(log) {
    ChildPlan plan(std::move(argv), std::move(environment), "", SIGKILL);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) plan.OutputTo(fd);
    pid_ = StartChild(plan);
    if (fd >= 0) close(fd);
  }
  ~Background() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    if (!WaitForChild(pid_, 5000, &status)) {
      kill(pid_, SIGKILL);
      WaitForChild(pid_, 5000, &status);
    }
  }
  bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::string Log() const { return ReadBinaryFile(log_); }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

::testing::AssertionResult DeviceAppears(const Machine& m, const Background& daemon) {
  auto deadline = std::chrono::steady_clock::now() + milliseconds(10000);
  while (std::chrono::steady_clock::now() < deadline) {
    struct stat st {};
    if (stat(m.Device().c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return ::testing::AssertionSuccess();
    if (!daemon.Running()) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return ::testing::AssertionFailure() << "no device " << m.Device() << "; the daemon's log:\n" << daemon.Log();
}

TEST(ReadmeSetup, TwoMachinesSetUpAsTheReadmeSaysExchangeAMail) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  if (const std::string why = NetworkNamespaces::Unavailable(); !why.empty()) {
    GTEST_SKIP() << why << ": run as root with iproute2 to follow the README's setup";
  }
  NetworkNamespaces machines("tqreadme-");
  if (!machines.Add("1") || !machines.Add("2")) {
    GTEST_SKIP() << "network namespaces cannot be made here (ip netns add failed)";
  }
  ASSERT_TRUE(WireMachines(machines));

  char pattern[] = "/tmp/tqri-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  const std::string prefix = root + "/usr/local";
  Machine pc01{machines.Name("1"), root + "/pc01"}, pc02{machines.Name("2"), root + "/pc02"};
  for (const Machine* m : {&pc01, &pc02}) {
    for (const std::string& d : {m->Home(), m->Runtime(), m->Work()}) fs::create_directories(d);
    chmod(m->Runtime().c_str(), 0700);
  }

  // Step 1: the install.
  std::string output;
  ASSERT_EQ(RunCommand({TQ_CMAKE_COMMAND, "--install", TQ_BUILD_DIR, "--prefix", prefix}, BaseEnvironment(false),
                       &output, milliseconds(60000)),
            0)
      << output;
  for (const char* file : {"bin/tqpost", "bin/tqnetd", "bin/tqedit", "bin/tqpage", "share/man/man1/tqpost.1",
                           "share/man/man1/tqpage.1", "share/man/man8/tqnetd.8",
                           "share/doc/tqpost/examples/tqnetd.conf", "share/doc/tqpost/examples/TQPOST.CFG"}) {
    EXPECT_TRUE(fs::exists(prefix + "/" + file)) << file;
  }
  // The unit runs the tqnetd of this prefix.
  const std::string unit = ReadBinaryFile(prefix + "/lib/systemd/user/tqnetd.service");
  const std::string exec_start = "ExecStart=" + prefix + "/bin/tqnetd --config %h/.config/tqnet/tqnetd.conf\n";
  ASSERT_NE(unit.find(exec_start), std::string::npos) << unit;
  EXPECT_EQ(unit.find("After=network-online.target"), std::string::npos) << "no effect in a user unit";

  std::string error;
  const std::vector<std::string> blocks = SetupBlocks(error);
  ASSERT_EQ(error, "");
  auto adapt = [&](std::string text) {
    return Replace(Replace(Replace(text, "sudo ", ""), "/usr/local", prefix), "/srv/tq/", root + "/srv/tq/");
  };
  const std::string make_key = adapt(Block(blocks, "(umask 077;"));
  const std::string make_mailbox = adapt(Block(blocks, "sudo install -d"));
  const std::string start_daemon = adapt(Block(blocks, "tqnetd --station"));
  const std::string service = Block(blocks, "cp ");
  const std::string configuration = Block(blocks, "EDITOR=");
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_NE(service.find("systemctl --user enable --now tqnetd"), std::string::npos) << service;
  const std::string copy_example = adapt(service.substr(0, service.find('\n')));

  auto run = [&](const Machine& m, const std::string& script) {
    std::string out;
    const int status = RunCommand({"ip", "netns", "exec", m.netns, "sh", "-c", script}, m.Environment(prefix), &out,
                                  milliseconds(20000));
    return ::testing::AssertionResult(status == 0) << "`" << script << "` ended with " << status << ":\n" << out;
  };

  // Step 2: the key, made on pc01, copied to pc02.
  ASSERT_TRUE(run(pc01, make_key));
  ASSERT_TRUE(run(pc02, "mkdir -p ~/.config/tqnet && cp -p " + pc01.Home() + "/.config/tqnet/lan.key ~/.config/tqnet/"));
  // Step 3: the mailboxes.
  ASSERT_TRUE(run(pc01, make_mailbox));
  ASSERT_TRUE(run(pc02, ForPc02(make_mailbox)));
  // Step 4: pc01's daemon from the command line, pc02's as the service.
  Background daemon01({"ip", "netns", "exec", pc01.netns, "sh", "-c", "exec " + start_daemon},
                      pc01.Environment(prefix), root + "/pc01.log");
  ASSERT_TRUE(run(pc02, ForPc02(copy_example)));
  const std::string settings = pc02.Home() + "/.config/tqnet/tqnetd.conf";
  std::string example = ReadBinaryFile(settings);
  ASSERT_NE(example.find("key-file = ~/.config/tqnet/lan.key"), std::string::npos)
      << "the example names the key of the user's home";
  WriteBinaryFile(settings, adapt(ForPc02(example)));
  std::string service_command = unit.substr(unit.find(exec_start) + 10, exec_start.size() - 11);
  service_command = Replace(service_command, "%h", pc02.Home());
  Background daemon02({"ip", "netns", "exec", pc02.netns, "sh", "-c", "exec " + service_command},
                      pc02.Environment(prefix), root + "/pc02.log");
  ASSERT_TRUE(DeviceAppears(pc01, daemon01));
  ASSERT_TRUE(DeviceAppears(pc02, daemon02));

  // Step 5: TQPOST.CFG, the same on both, with CR LF.
  const std::string cfg = Replace(adapt(configuration), "\n", "\r\n");
  WriteBinaryFile(pc01.Work() + "/TQPOST.CFG", cfg);
  WriteBinaryFile(pc02.Work() + "/TQPOST.CFG", cfg);

  // pc01 sends to machine 2; the user "types" the text in the editor that
  // the installed tqedit runs.
  // "こんにちは" and a line of ASCII.
  const std::string text = "\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd\r\nfrom pc01 to pc02\r\n";
  WriteBinaryFile(root + "/typed.txt", text);
  fs::copy_file(FixturePath("fake_editor.sh"), root + "/editor.sh");
  chmod((root + "/editor.sh").c_str(), 0755);
  std::vector<std::string> environment = pc01.Environment(prefix);
  environment.push_back("TQ_EDITOR=" + root + "/editor.sh");
  environment.push_back(std::string(kEditorInputVariable) + "=" + root + "/typed.txt");
  PtySession sender({.argv = {"ip", "netns", "exec", pc01.netns, "tqpost"},
                     .environment = environment,
                     .working_directory = pc01.Work()});
  ASSERT_TRUE(sender.WaitForTextAt(24, 15, kMenuPrompt));
  sender.Type("1\r");
  ASSERT_TRUE(sender.WaitForTextAt(1, 1, kSelectionTitle));
  sender.Type("2\r");
  ASSERT_TRUE(sender.WaitForTextAt(20, 5, kSendQuestion));
  const PackedTime before = LocalPackedTime();
  sender.Type("\r");
  ASSERT_TRUE(sender.WaitForText(kPressAnyKey, milliseconds(30000)));
  const PackedTime after = LocalPackedTime();
  EXPECT_TRUE(sender.Screen().Find(kDeliveryDone).has_value()) << sender.Describe();
  sender.Type(" ");
  ASSERT_TRUE(sender.WaitForTextAt(24, 1, kSaveQuestion));
  sender.Type("n\r");
  ASSERT_TRUE(sender.WaitForTextAt(24, 15, kMenuPrompt));
  sender.Type("0\r");
  ASSERT_TRUE(sender.WaitForExit());
  EXPECT_EQ(sender.ExitCode(), 0) << sender.Describe();

  const std::string mailbox02 = root + "/srv/tq/pc02";
  ASSERT_EQ(FileNames(mailbox02, "MLBOXFIL"), MailNames(1)) << daemon02.Log();
  EXPECT_TRUE(IsMail(ReadBinaryFile(mailbox02 + "/MLBOXFIL.000"), text, 1, 0, before, after));
  struct stat st {};
  ASSERT_EQ(stat(mailbox02.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the mailbox is its user's";
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(daemon02.Log().find("datagrams sealed with the LAN key"), std::string::npos) << daemon02.Log();
  EXPECT_NE(daemon01.Log().find("datagrams sealed with the LAN key"), std::string::npos) << daemon01.Log();

  // pc02's tqpost, set up the same way, has the mail.
  PtySession reader({.argv = {"ip", "netns", "exec", pc02.netns, "tqpost"},
                     .environment = pc02.Environment(prefix),
                     .working_directory = pc02.Work()});
  ASSERT_TRUE(reader.WaitForText(kNewMailNotice));
  ASSERT_TRUE(MenuSettled(reader));
  ASSERT_TRUE(LeaveMenu(reader));
  EXPECT_EQ(reader.ExitCode(), 0) << reader.Describe();

  if (!::testing::Test::HasFailure()) {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  } else {
    std::cerr << "ReadmeSetup: kept " << root << "\n";
  }
}

}  // namespace
}  // namespace tq::harness
