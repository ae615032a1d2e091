// A second program of the daemon's own user that opens a session and does
// with what the hello reply hands it what the real program never would.
// The daemon must serve on: nothing a session holds may crash or stop it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/station_daemon.h"
#include "tests/tqnetd/test_peer.h"
#include "wire/byte_order.h"
#include "wire/device_frames.h"

#ifdef TQNETD_BINARY

namespace tq {
namespace {

using testing::FreeUdpPort;
using testing::ScratchDir;
using testing::StationDaemon;
using testing::TestPeer;

const std::string kKey = "6d1f0c9a4b2e87d35f60a1c4e9b2d7f08a3c5e1b7d9f2a4c6e8b0d2f4a6c8e0b";

// A session opened by hand: the hello and the descriptors its reply passes
// (with a key the sequence page and the UDP socket).
class HandMadeSession {
 public:
  explicit HandMadeSession(const std::string& device) {
    fds_.fill(-1);
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, device.c_str(), sizeof address.sun_path - 1);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    timeval limit{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const uint8_t hello[4] = {tqnet::kHello, 0, 0, 0};
    if (send(fd_, hello, sizeof hello, MSG_NOSIGNAL) != sizeof hello) return;
    std::array<uint8_t, tqnet::kMaxFrame> buffer{};
    iovec io{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 3)];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
    if (n < 4 || GetWord(buffer.data()) != tqnet::kHelloReply) return;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count && i < fds_.size(); ++i) std::memcpy(&fds_[i], CMSG_DATA(c) + i * sizeof(int), sizeof(int));
    }
    answered_ = true;
  }
  ~HandMadeSession() {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
    if (fd_ >= 0) close(fd_);
  }
  bool answered() const { return answered_; }
  int connection() const { return fd_; }
  int sequence_page() const { return fds_[0]; }
  int udp() const { return fds_[1]; }

 private:
  int fd_ = -1;
  std::array<int, 2> fds_{};
  bool answered_ = false;
};

// A status request on a connection of its own: whether it was answered.
bool Answers(const std::string& device) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, device.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    return false;
  }
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const uint8_t status[4] = {tqnet::kStatus, 0, 0, 0};
  send(fd, status, sizeof status, MSG_NOSIGNAL);
  uint8_t reply[64];
  const ssize_t n = recv(fd, reply, sizeof reply, 0);
  close(fd);
  return n > 0;
}

struct PageCut {
  const char* name;
  off_t size;  // what the session cuts the station's sequence page to
};
void PrintTo(const PageCut& c, std::ostream* os) { *os << c.name; }

class ASessionThatResizesAPage : public ::testing::TestWithParam<PageCut> {};

// The sequence page is a file (memfd) the daemon maps: were it cut short,
// its next epoch upkeep would touch memory past its end (SIGBUS).  Its size
// is sealed, so the cut fails and the daemon serves on.
TEST_P(ASessionThatResizesAPage, CannotStopTheDaemon) {
  const PageCut& c = GetParam();
  ScratchDir keys;
  const std::string key_file = keys / "lan.key";
  std::ofstream(key_file) << kKey << "\n";
  chmod(key_file.c_str(), 0600);
  TestPeer peer;
  StationDaemon daemon(TQNETD_BINARY, "PC01", FreeUdpPort(),
                       {"--peer", peer.PeerSetting("PC02"), "--key-file", key_file});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Log();
  {
    HandMadeSession session(daemon.device());
    ASSERT_TRUE(session.answered()) << daemon.Log();
    const int page = session.sequence_page();
    ASSERT_GE(page, 0);
    EXPECT_NE(ftruncate(page, c.size), 0) << "the session could resize the page";
    // Several ticks (5 ms each) and an epoch upkeep go by.
    usleep(200 * 1000);
    EXPECT_TRUE(Answers(daemon.device())) << daemon.Log();
  }
  EXPECT_TRUE(Answers(daemon.device())) << daemon.Log();
  EXPECT_EQ(daemon.Stop(), 0) << daemon.Log();
}

INSTANTIATE_TEST_SUITE_P(Table, ASessionThatResizesAPage,
                         ::testing::Values(PageCut{"SequencePageCutToNothing", 0},
                                           PageCut{"SequencePageCutToAByte", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A client the daemon refuses is named in its log with the reason, for
// each way a connection or a registration can be refused.
struct Refusal {
  const char* name;
  bool hello;                 // the connection says hello first
  std::vector<uint8_t> frame;  // then sends this
  const char* logged;         // what the log says, after "process <pid>" where %d stands
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> CommandFrame(uint32_t session, uint16_t kind, const std::string& socket) {
  std::vector<uint8_t> f(4 + 6 + 8, 0);
  PutWord(f.data(), tqnet::kCommand);
  PutLong(f.data() + 4, session);
  PutWord(f.data() + 8, kind);
  std::memcpy(f.data() + 10, socket.data(), std::min<size_t>(socket.size(), 8));
  return f;
}
std::vector<uint8_t> AttachFrame(uint32_t session, size_t size = 4) {
  std::vector<uint8_t> f(4 + size, 0);
  PutWord(f.data(), tqnet::kAttach);
  if (size >= 4) PutLong(f.data() + 4, session);
  return f;
}

class TheDaemonLogsARefusedClient : public ::testing::TestWithParam<Refusal> {};

TEST_P(TheDaemonLogsARefusedClient, AndWhy) {
  const Refusal& c = GetParam();
  StationDaemon daemon(TQNETD_BINARY, "PC01", FreeUdpPort());
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Log();
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, daemon.device().c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::array<uint8_t, tqnet::kMaxFrame> answer{};
  if (c.hello) {
    const uint8_t hello[4] = {tqnet::kHello, 0, 0, 0};
    ASSERT_EQ(send(fd, hello, sizeof hello, MSG_NOSIGNAL), ssize_t(sizeof hello));
    ASSERT_GT(recv(fd, answer.data(), answer.size(), 0), 0);
  }
  ASSERT_EQ(send(fd, c.frame.data(), c.frame.size(), MSG_NOSIGNAL), ssize_t(c.frame.size()));
  recv(fd, answer.data(), answer.size(), 0);  // a result, or the end
  std::string logged = c.logged;
  const size_t at = logged.find("%d");
  if (at != std::string::npos) logged.replace(at, 2, std::to_string(getpid()));
  EXPECT_TRUE(daemon.WaitForLog(logged)) << logged << "\n" << daemon.Log();
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TheDaemonLogsARefusedClient,
    ::testing::Values(
        Refusal{"UnknownFrame", false, {0x7F, 0, 0, 0}, "let go a connection of process %d: unknown frame"},
        Refusal{"MalformedAttach", false, AttachFrame(1, 2), "let go a connection of process %d: a malformed attach"},
        Refusal{"AttachToNoSession", false, AttachFrame(999),
                "refused to attach a connection of process %d to session 999: no session of that process"},
        Refusal{"RegistrationWithoutASession", false, CommandFrame(0, tqnet::kRegister, "mine"),
                "socket mine refused to process %d: no session 0 of that process"},
        Refusal{"TheStationsOwnService", true, CommandFrame(0, tqnet::kRegister, "fserv"),
                "socket fserv refused to session 1: the station's own file service"}),
    [](const auto& info) { return std::string(info.param.name); });

// A session holds at most 16 sockets: the registration past them is
// refused, and the log names the session and the bound.
TEST(ASessionAtItsSocketBound, IsRefusedTheNextOneAndTheLogSaysWhy) {
  StationDaemon daemon(TQNETD_BINARY, "PC01", FreeUdpPort());
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Log();
  HandMadeSession session(daemon.device());
  ASSERT_TRUE(session.answered()) << daemon.Log();
  std::array<uint8_t, tqnet::kMaxFrame> answer{};
  for (int i = 0; i <= 16; ++i) {
    const std::vector<uint8_t> frame = CommandFrame(0, tqnet::kRegister, "s" + std::to_string(i));
    ASSERT_EQ(send(session.connection(), frame.data(), frame.size(), MSG_NOSIGNAL), ssize_t(frame.size()));
    ASSERT_GT(recv(session.connection(), answer.data(), answer.size(), 0), 0) << i;
  }
  EXPECT_TRUE(daemon.WaitForLog("socket s16 refused to session 1: it holds 16 sockets already")) << daemon.Log();
}

}  // namespace
}  // namespace tq

#endif  // TQNETD_BINARY
