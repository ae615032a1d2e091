// A program killed in the middle of a sealed upload, a real tqsend through
// the program's real LAN device: its own daemon keeps nothing of it (no
// session, its session socket closed and its port free again), and the
// receiving station never publishes a part of the mail, removes the
// abandoned staging as it removes any, and takes the next mail whole.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/lan_fixture.h"
#include "tests/support/whole_files.h"

namespace tq::faults {
namespace {

using testing::ReadWholeFile;
using testing::WaitFor;

// What a process's descriptors lead to ("socket:[123]", a path, ...).
std::multiset<std::string> DescriptorsOf(pid_t pid) {
  std::multiset<std::string> targets;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return targets;
  while (const dirent* entry = readdir(d)) {
    if (entry->d_name[0] == '.') continue;
    char target[256];
    const ssize_t n = readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (n > 0) targets.insert(std::string(target, size_t(n)));
  }
  closedir(d);
  // The directory's own descriptor, read while it was open.
  return targets;
}

// The socket inode behind the UDP port of 127.0.0.1 ("socket:[N]"), or ""
// when no socket holds that port.
std::string UdpSocketOnPort(int port) {
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, ":%04X ", port);
  const std::string table = ReadWholeFile("/proc/net/udp");
  size_t at = 0;
  for (size_t end; (end = table.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = table.substr(at, end - at);
    std::vector<std::string> fields;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && line[i] == ' ') ++i;
      const size_t start = i;
      while (i < line.size() && line[i] != ' ') ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() > 9 && (fields[1] + " ").find(wanted) != std::string::npos) return "socket:[" + fields[9] + "]";
  }
  return "";
}

bool PortIsFree(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return bound;
}

// The port of the session socket the daemon gave process `pid`; 0 when its
// log does not say.
int SessionPort(const std::string& log, pid_t pid) {
  const std::string text = "of process " + std::to_string(pid) + " started, its own socket on port ";
  const size_t at = log.find(text);
  return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + text.size());
}

std::string Status(const StationSet& lan, size_t k) {
  const std::string output = lan.WorkDir(k) + "/status.out";
  std::remove(output.c_str());
  ChildProcess status;
  if (!status.Start({TqnetdPath(), "status"}, {"TQNET_DEVICE=" + lan.Device(k)}, output)) return "";
  status.Wait(10);
  return ReadWholeFile(output);
}

std::vector<std::string> StagingFiles(const std::string& mailbox) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(mailbox, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".tqstage-", 0) == 0) names.push_back(name);
  }
  return names;
}

size_t StagedBytes(const std::string& mailbox) {
  size_t most = 0;
  std::error_code ignored;
  for (const std::string& name : StagingFiles(mailbox)) {
    most = std::max<size_t>(most, std::filesystem::file_size(mailbox + "/" + name, ignored));
  }
  return most;
}

TEST(KilledProgram, MidSealedUploadLeavesNothingInItsDaemonAndNoPartOfTheMail) {
  if (TqnetdPath() == nullptr || TqsendPath() == nullptr) GTEST_SKIP() << "tqnetd and tqsend are not built";
  // The receiver gives up an untouched staging after 2 s (300 s by
  // default); the sender's datagrams wait 2 ms each, so that a mail of 300
  // blocks is caught in the middle.
  StationSet lan({LocalStation("R", {"--staging-age", "2"}), LocalStation("S", {"--delay", "2", "--seed", "1"})}, 5,
                 0, true);
  ASSERT_TRUE(lan.StartAll());
  const pid_t daemon = lan.Pid(1);
  ASSERT_TRUE(WaitFor([&] { return Status(lan, 1).find("0 sessions open") != std::string::npos; }, 10));
  const std::multiset<std::string> before = DescriptorsOf(daemon);

  MailSet mails;
  const std::string killed = lan.WorkDir(1) + "/big", next = lan.WorkDir(1) + "/next";
  mails.Add(killed, 300 * 1024 + 17, 31);
  mails.Add(next, 5000, 32);
  MailboxWatcher watcher(lan.Mailbox(0), mails);

  ChildProcess sender;
  ASSERT_TRUE(sender.Start({TqsendPath(), lan.Name(0), lan.Mailbox(0), killed}, {"TQNET_DEVICE=" + lan.Device(1)},
                           lan.WorkDir(1) + "/killed.out"));
  ASSERT_TRUE(WaitFor([&] { return StagedBytes(lan.Mailbox(0)) >= 16 * 1024 || !sender.Running(); }, 30));
  ASSERT_TRUE(sender.Running()) << "the upload ended before it could be killed: "
                                << ReadWholeFile(lan.WorkDir(1) + "/killed.out");
  const int port = SessionPort(lan.Log(1), sender.pid());
  ASSERT_NE(port, 0) << "no session socket for the sender:\n" << lan.Log(1);
  const std::string session_socket = UdpSocketOnPort(port);
  ASSERT_NE(session_socket, "") << "port " << port;
  EXPECT_FALSE(PortIsFree(port));
  EXPECT_EQ(DescriptorsOf(daemon).count(session_socket), 0u) << "the daemon keeps no copy of a session socket";
  EXPECT_EQ(Status(lan, 1).find("0 sessions open"), std::string::npos);

  sender.Signal(SIGKILL);
  sender.Wait(10);
  const size_t staged = StagedBytes(lan.Mailbox(0));

  // Its daemon: no session, the socket gone with the program, and no
  // descriptor more than before the program came.
  EXPECT_TRUE(WaitFor([&] { return Status(lan, 1).find("0 sessions open") != std::string::npos; }, 10))
      << Status(lan, 1);
  EXPECT_EQ(UdpSocketOnPort(port), "");
  EXPECT_TRUE(PortIsFree(port)) << "port " << port;
  // Every descriptor it holds now it held before (the connection of the
  // status query just before may still have been open then).
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::multiset<std::string> now = DescriptorsOf(daemon);
        return std::includes(before.begin(), before.end(), now.begin(), now.end());
      },
      10))
      << DescriptorsOf(daemon).size() << " descriptors, " << before.size() << " before";

  // The receiver: the staging lies there, no mail published, until it is
  // older than the staging age; the next request sweeps it.
  ASSERT_FALSE(StagingFiles(lan.Mailbox(0)).empty());
  EXPECT_GE(staged, 16u * 1024);
  EXPECT_TRUE(ReadMailbox(lan.Mailbox(0), mails).files.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  SendRun run = RunSender(lan, 1, 0, {next}, 3, 60);
  watcher.Stop();
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_TRUE(StagingFiles(lan.Mailbox(0)).empty()) << "the abandoned staging was not swept";
  const MailboxContents contents = ReadMailbox(lan.Mailbox(0), mails);
  ASSERT_EQ(contents.files.size(), 1u);
  EXPECT_EQ(contents.files.begin()->second, mails.Find(ReadWholeFile(next)));
  EXPECT_EQ(watcher.partial() + watcher.corrupted() + watcher.changed(), 0u) << watcher.Problems();
  EXPECT_GT(watcher.scans(), 0u);
}

// Sixteen sends killed right after their uploads began fill their
// station's share of the recipient's staging.  Those uploads will never
// finish: the station's next mail, a few seconds later, takes the place of
// one of them and is delivered, instead of failing until the staging age.
class KilledSends : public ::testing::TestWithParam<bool> {};

TEST_P(KilledSends, DoNotKeepTheirStationOutForTheStagingAge) {
  if (TqnetdPath() == nullptr || TqsendPath() == nullptr) GTEST_SKIP() << "tqnetd and tqsend are not built";
  StationSet lan({LocalStation("R"), LocalStation("S", {"--delay", "2", "--seed", "1"})}, 5, 0, GetParam());
  ASSERT_TRUE(lan.StartAll());
  MailSet mails;
  constexpr size_t kKilled = 16;  // the station's share of uploads under way
  for (size_t i = 0; i < kKilled; ++i) {
    const std::string file = lan.WorkDir(1) + "/killed" + std::to_string(i);
    mails.Add(file, 300 * 1024 + i, 40 + i);
    ChildProcess sender;
    ASSERT_TRUE(sender.Start({TqsendPath(), lan.Name(0), lan.Mailbox(0), file}, {"TQNET_DEVICE=" + lan.Device(1)},
                             file + ".out"));
    ASSERT_TRUE(WaitFor([&] { return StagingFiles(lan.Mailbox(0)).size() > i || !sender.Running(); }, 30));
    ASSERT_TRUE(sender.Running()) << "the upload ended before it could be killed: " << ReadWholeFile(file + ".out");
    sender.Signal(SIGKILL);
    sender.Wait(10);
  }
  ASSERT_EQ(StagingFiles(lan.Mailbox(0)).size(), kKilled);
  // Silent for longer than a live sender ever is between two blocks.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  const std::string next = lan.WorkDir(1) + "/next";
  mails.Add(next, 5000, 99);
  const SendRun run = RunSender(lan, 1, 0, {next}, 3, 60);
  EXPECT_EQ(run.exit_status, 0) << run.output << lan.Log(0);
  const MailboxContents contents = ReadMailbox(lan.Mailbox(0), mails);
  ASSERT_EQ(contents.files.size(), 1u);
  EXPECT_EQ(contents.files.begin()->second, mails.Find(ReadWholeFile(next)));
  EXPECT_EQ(StagingFiles(lan.Mailbox(0)).size(), kKilled - 1);
}

INSTANTIATE_TEST_SUITE_P(Lan, KilledSends, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sealed" : "Unsealed"; });

}  // namespace
}  // namespace tq::faults
