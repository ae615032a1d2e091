// The device of a busy station: two programs that want the socket "file"
// at once, floods that must not fill the log, and clients that hold
// connections without saying what they want.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lan/lan_call.h"
#include "wire/device_frames.h"
#include "tests/support/fake_console.h"
#include "tests/support/packet_catcher.h"
#include "tests/support/station_daemon.h"
#include "tests/tqnetd/station_program.h"
#include "tests/tqnetd/test_peer.h"
#include "transfer/transfer.h"

#ifdef TQNETD_BINARY

namespace tq {
namespace {

using testing::Catcher;
using testing::FakeConsole;
using testing::Finished;
using testing::FreeUdpPort;
using testing::PlainDatagram;
using testing::Program;
using testing::RunToEnd;
using testing::ScratchDir;
using testing::StationDaemon;
using testing::TestPeer;
using Bytes = std::vector<uint8_t>;

// "TQ-NET に接続しているプログラムが多すぎるため、接続できません。"
constexpr char kTooManySessionsText[] =
    "TQ-NET \x82\xc9\x90\xda\x91\xb1\x82\xb5\x82\xc4\x82\xa2\x82\xe9\x83\x76\x83\x8d\x83\x4f\x83\x89\x83\x80\x82\xaa"
    "\x91\xbd\x82\xb7\x82\xac\x82\xe9\x82\xbd\x82\xdf\x81\x41\x90\xda\x91\xb1\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82"
    "\xf1\x81\x42";

std::string Text(const Bytes& bytes, size_t offset, size_t size) {
  if (bytes.size() < offset + size) return "";
  std::string s(reinterpret_cast<const char*>(bytes.data() + offset), size);
  return s.substr(0, s.find('\0'));
}

Bytes FrameOf(uint16_t type, const Bytes& payload = {}) {
  Bytes frame(tqnet::kFrameHeadSize + payload.size(), 0);
  PutWord(frame.data(), type);
  for (size_t i = 0; i < payload.size(); ++i) frame[tqnet::kFrameHeadSize + i] = payload[i];
  return frame;
}

// A client of the device that speaks the frames itself.
class RawClient {
 public:
  explicit RawClient(const std::string& path, int timeout_seconds = 5) {
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval limit{timeout_seconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawClient() { close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool Send(const Bytes& frame) {
    return send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
  }
  // The next frame; empty when the daemon ended the connection or after
  // the time-out.  A descriptor passed along is closed.
  Bytes Receive() {
    Bytes buffer(tqnet::kMaxFrame);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec io{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); n > 0 && c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_type == SCM_RIGHTS) {
        int passed;
        std::memcpy(&passed, CMSG_DATA(c), sizeof passed);
        close(passed);
      }
    }
    buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buffer;
  }
  bool Hello() {
    if (!Send(FrameOf(tqnet::kHello))) return false;
    Bytes reply = Receive();
    return reply.size() >= 4 && GetWord(reply.data()) == tqnet::kHelloReply;
  }
  // A register or remove for this connection's own session; its result.
  int Command(uint16_t kind, const std::string& socket) {
    Bytes payload(tqnet::kCommandArgumentOffset + tqnet::kSocketNameSize, 0);
    PutWord(&payload[tqnet::kCommandKindOffset], kind);
    std::memcpy(&payload[tqnet::kCommandArgumentOffset], socket.data(), socket.size());
    if (!Send(FrameOf(tqnet::kCommand, payload))) return -100;
    Bytes reply = Receive();
    if (reply.size() != 6 || GetWord(reply.data()) != tqnet::kResult) return -100;
    return static_cast<int16_t>(GetWord(reply.data() + 4));
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The refusal a daemon sends before it ends a connection, and the end.
void ExpectRefusal(RawClient& client, uint16_t reason) {
  Bytes frame = client.Receive();
  ASSERT_EQ(frame.size(), 6u) << "no refusal";
  EXPECT_EQ(GetWord(frame.data()), tqnet::kRefusal);
  EXPECT_EQ(GetWord(frame.data() + 4), reason);
  EXPECT_TRUE(client.Receive().empty()) << "the connection goes on";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class BusyDevice : public ::testing::Test {
 protected:
  void SetUp() override { Catcher<0>::Clear(); }
  void TearDown() override {
    InstallLanDevice(nullptr);
    StrategyEntry.segment = InterruptEntry.segment = kUnknownSegment;
  }
};

// Two programs of one station send at once.  The first holds "file"; the
// second, refused it, would see the first's replies as its own and put its
// blocks into the same staged upload: it sends nothing and says the line is
// busy (code 12), whether it lists or uploads, and the first keeps "file".
TEST_F(BusyDevice, TheProgramRefusedTheFileSocketSendsNothingAndHearsTheLineIsBusy) {
  TestPeer peer;
  StationDaemon daemon(TQNETD_BINARY, "PC01", FreeUdpPort(), {"--peer", peer.PeerSetting("PC02")});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Log();
  Program first(daemon);
  ASSERT_EQ(first.Use(), 0);
  ASSERT_EQ(first.Register("file", Catcher<0>::Address()), 0);

  ScratchDir dir;
  const std::string mail = dir / "MLTEST01";
  std::ofstream(mail, std::ios::binary) << std::string(3000, 'm');
#ifdef TQSEND_BINARY
  // A program of its own: its listing is refused.
  Finished sender = RunToEnd("/usr/bin/env", {"TQNET_DEVICE=" + daemon.device(), TQSEND_BINARY, "PC02",
                                              "/x/", mail});
  EXPECT_EQ(sender.exit_status, 1) << sender.output;
  EXPECT_EQ(sender.output, mail + " 12 -\n");
#endif
  {
    // A second session of this process: its upload is refused too, before
    // it shows anything.
    FakeConsole console;
    Program second(daemon);
    ASSERT_EQ(second.Use(), 0);
    EXPECT_EQ(ListRemoteMailbox("PC02", "/x/MLBOXFIL.*"), kDeliveryLineBusy);
    EXPECT_EQ(UploadMailFile("PC02", mail.c_str(), "/x/MLBOXFIL.000"), kDeliveryLineBusy);
    EXPECT_EQ(console.Output(), "");
    // What it sends now is the first datagram the peer sees.
    ASSERT_EQ(second.Send("PC02", "mark", "src", "marker"), 0);
  }
  Bytes first_seen = peer.Receive();
  EXPECT_EQ(Text(first_seen, 38, 8), "mark") << "the refused programs sent to " << Text(first_seen, 38, 8);

  // The first program's "file" is still its own.
  peer.SendTo(daemon.port(), PlainDatagram("PC02", "PC01", "file", "fserv", "reply"));
  ASSERT_TRUE(Catcher<0>::WaitCount(1)) << daemon.Log();
  EXPECT_EQ(Catcher<0>::At(0).Text(), "reply");
}

// 20,000 device commands and 5,000 datagrams of a stranger: a few lines of
// each kind and summaries that still add up to every event.
TEST_F(BusyDevice, AFloodGivesABoundedLogThatKeepsTheCounts) {
  TestPeer stranger;
  StationDaemon daemon(TQNETD_BINARY, "PC01", FreeUdpPort());
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Log();
  RawClient session(daemon.device());
  ASSERT_TRUE(session.Hello());
  constexpr int kCommands = 10000;  // of each of the two kinds
  for (int i = 0; i < kCommands; ++i) {
    ASSERT_EQ(session.Command(tqnet::kRegister, "x"), tqnet::kAccepted);
    ASSERT_EQ(session.Command(tqnet::kRemove, "x"), tqnet::kAccepted);
  }
  for (int i = 0; i < 5000; ++i) {
    stranger.SendTo(daemon.port(), PlainDatagram("PC09", "PC01", "x", "y", "flood"));
  }
  ASSERT_EQ(daemon.Stop(), 0);
  const std::vector<std::string> lines = Lines(daemon.Log());

  EXPECT_LT(lines.size(), 80u) << daemon.Log();
  auto events = [&](const std::string& what) {
    uint64_t n = 0;
    for (const std::string& line : lines) {
      if (line.find(what) == std::string::npos) continue;
      size_t summary = line.find(" lines like this one left out: ");
      n += summary == std::string::npos ? 1 : std::stoull(line.substr(line.find(": ") + 2));
    }
    return n;
  };
  EXPECT_EQ(events("socket x registered by session"), uint64_t{kCommands}) << daemon.Log();
  EXPECT_EQ(events("socket x removed by session"), uint64_t{kCommands}) << daemon.Log();

  // The drops: ten lines of their own, and the count at the stop.
  size_t drop_lines = 0;
  uint64_t dropped = 0;
  for (const std::string& line : lines) {
    if (line.find("dropped: datagram from an unknown station") != std::string::npos) ++drop_lines;
    size_t at = line.find("stopping on signal 15 (");
    if (at != std::string::npos) dropped = std::stoull(line.substr(at + 23));
  }
  EXPECT_EQ(drop_lines, 10u) << daemon.Log();
  EXPECT_GT(dropped, 10u) << daemon.Log();
  EXPECT_NE(daemon.Log().find(std::to_string(dropped) + " dropped: " + std::to_string(dropped) +
                              " not a peer"),
            std::string::npos)
      << daemon.Log();
}

// More idle connections than the daemon lets wait: the oldest are let go,
// told why, and a program that comes after them gets its session.
TEST_F(BusyDevice, IdleConnectionsDoNotKeepAProgramOut) {
  StationDaemon daemon(TQNETD_BINARY, "PC01", FreeUdpPort());
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Log();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<RawClient>(daemon.device()));
    ASSERT_TRUE(idle.back()->connected());
  }
  Program program(daemon);
  ASSERT_EQ(program.Use(), 0) << daemon.Log();
  ASSERT_EQ(program.Register("echo", Catcher<0>::Address()), 0);
  ASSERT_EQ(program.Send("PC01", "echo", "src", "here"), 0);
  ASSERT_TRUE(Catcher<0>::WaitCount(1)) << daemon.Log();
  ExpectRefusal(*idle[0], tqnet::kLetGo);
  EXPECT_TRUE(daemon.WaitForLog("connections wait without a hello")) << daemon.Log();
}

// A connection that says nothing is let go after a few seconds; a
// program's session and its command connection, made before it, stay.
TEST_F(BusyDevice, AConnectionWithoutHelloIsLetGoWhileSessionsStay) {
  StationDaemon daemon(TQNETD_BINARY, "PC01", FreeUdpPort());
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Log();
  Program program(daemon);
  ASSERT_EQ(program.Use(), 0);
  RawClient idle(daemon.device(), 4 * tqnet::kHelloSeconds);
  ASSERT_TRUE(idle.connected());
  ExpectRefusal(idle, tqnet::kLetGo);
  EXPECT_TRUE(daemon.WaitForLog("no hello within")) << daemon.Log();

  ASSERT_EQ(program.Register("echo", Catcher<0>::Address()), 0) << daemon.Log();
  ASSERT_EQ(program.Send("PC01", "echo", "src", "still here"), 0);
  ASSERT_TRUE(Catcher<0>::WaitCount(1)) << daemon.Log();
  EXPECT_EQ(daemon.Log().find("session 1 of process"), daemon.Log().rfind("session 1 of process"))
      << "the session ended\n" << daemon.Log();
}

// The limit is on sessions; the program beyond it is told why, on standard
// error before whatever it makes of the missing driver, and gets in once a
// session has ended.
TEST_F(BusyDevice, TheLimitCountsSessionsAndTheProgramBeyondItIsToldWhy) {
  StationDaemon daemon(TQNETD_BINARY, "PC01", FreeUdpPort());
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Log();
  std::vector<std::unique_ptr<RawClient>> sessions;
  for (int i = 0; i < 32; ++i) {
    sessions.push_back(std::make_unique<RawClient>(daemon.device()));
    ASSERT_TRUE(sessions.back()->Hello()) << "session " << i << "\n" << daemon.Log();
  }
  Program program(daemon);
  ::testing::internal::CaptureStderr();
  int16_t refused = program.Use();
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(refused, 0);
  EXPECT_NE(said.find(kTooManySessionsText), std::string::npos) << said;
  EXPECT_TRUE(daemon.WaitForLog("32 sessions already")) << daemon.Log();

  sessions.pop_back();
  EXPECT_TRUE(testing::WaitFor([&] { return program.Use() == 0; })) << daemon.Log();
}

}  // namespace
}  // namespace tq

#endif  // TQNETD_BINARY
