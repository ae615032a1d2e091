// The station daemon as it runs: stations on loopback, programs' devices
// as clients, and a test socket posing as another station.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lan/lan_call.h"
#include "platform/posix_lan_device.h"
#include "tests/support/packet_catcher.h"
#include "tests/support/station_daemon.h"
#include "tests/tqnetd/station_program.h"
#include "tests/tqnetd/test_peer.h"
#include "tests/support/whole_files.h"
#include "wire/station_datagram.h"
#include "transfer/packets.h"

#ifdef TQNETD_BINARY

namespace tq {
namespace {

using testing::Catcher;
using testing::Finished;
using testing::FreeUdpPort;
using testing::Program;
using testing::RunToEnd;
using testing::ScratchDir;
using testing::PlainDatagram;
using testing::StationDaemon;
using testing::TestPeer;

// Runs the daemon binary and judges it from outside: by the packets its clients' routines catch,
// the datagrams on the wire, its log, its exit status and the files it leaves. A Program is one
// client; the library state behind LanCall is shared by the whole process, so a test calls Use()
// before it registers or sends, and again to switch stations. The Catchers are shared too, which
// is why the fixtures clear them before each test. StationWithTestPeer puts a bare socket in place
// of the second station, and StationDropsDatagram adds a table of bad datagrams to that. The start
// and stop tests need no LAN traffic and mostly run the binary to its end.
std::string Peer(const std::string& name, int port) {
  return name + "=127.0.0.1:" + std::to_string(port);
}

// Reads a fixed-size name field, cutting it at the first NUL. A field filled to its last byte has
// none, and find() then gives npos, so the whole field comes back: "TQNT" from a field of 4. The
// range is not checked here; the caller asserts the size of the bytes first.
std::string Text(const std::vector<uint8_t>& bytes, size_t offset, size_t size) {
  std::string s(reinterpret_cast<const char*>(bytes.data() + offset), size);
  return s.substr(0, s.find('\0'));
}

class StationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Catchers are static, one per number, so packets caught in an earlier test would
    // otherwise count towards this one's WaitCount() and shift its At() indexes.
    Catcher<0>::Clear();
    Catcher<1>::Clear();
  }
  void TearDown() override {
    // A Program made in a test body has already undone these in its destructor, since locals die
    // before TearDown() runs. Doing it again leaves the library without a station whichever way
    // the test ended.
    InstallLanDevice(nullptr);
    StrategyEntry.segment = InterruptEntry.segment = kUnknownSegment;
  }
};

TEST_F(StationTest, TwoStationsCarryPacketsBothWays) {
  // Both ports are chosen before either daemon starts, because each one's --peer option has to
  // name the other's port.
  int port_a = FreeUdpPort();
  int port_b = FreeUdpPort();
  StationDaemon a(TQNETD_BINARY, "PC01", port_a, {"--peer", Peer("PC02", port_b)});
  StationDaemon b(TQNETD_BINARY, "PC02", port_b, {"--peer", Peer("PC01", port_a)});
  ASSERT_TRUE(a.WaitReady()) << a.Log();
  ASSERT_TRUE(b.WaitReady()) << b.Log();
  // Each took the socket the test held for its port (--listen-fd) and
  // knows it by its address.
  EXPECT_NE(a.Log().find("listening on 127.0.0.1:" + std::to_string(port_a)), std::string::npos) << a.Log();
  // Making a Program only adds its device to PumpedDevices(); it does not select the station. Both
  // devices stay listed to the end of the test, so a routine at one station can be reached while
  // the other is in use.
  Program at_a(a), at_b(b);

  // Use() must come before each station's Register(), or "answer" would be registered at PC01 as
  // well. PC02 is used last, so the first Send() below leaves from PC02 without another call.
  ASSERT_EQ(at_a.Use(), 0);
  ASSERT_EQ(at_a.Register("mail", Catcher<0>::Address()), 0);
  ASSERT_EQ(at_b.Use(), 0);
  ASSERT_EQ(at_b.Register("answer", Catcher<1>::Address()), 0);

  ASSERT_EQ(at_b.Send("PC01", "mail", "answer", "ping from PC02"), 0);
  ASSERT_TRUE(Catcher<0>::WaitCount(1)) << a.Log() << b.Log();
  auto p = Catcher<0>::At(0);
  EXPECT_EQ(p.Length(), 14);
  EXPECT_EQ(p.Machine(), "PC02");
  EXPECT_EQ(p.DestinationSocket(), "mail");
  EXPECT_EQ(p.SourceSocket(), "answer");
  EXPECT_EQ(p.Text(), "ping from PC02");

  // PC02 has been the station in use since its registration; without this switch the answer would
  // leave from PC02 instead of PC01.
  ASSERT_EQ(at_a.Use(), 0);
  ASSERT_EQ(at_a.Send("PC02", "answer", "mail", "pong"), 0);
  ASSERT_TRUE(Catcher<1>::WaitCount(1)) << a.Log() << b.Log();
  p = Catcher<1>::At(0);
  EXPECT_EQ(p.Machine(), "PC01");
  EXPECT_EQ(p.DestinationSocket(), "answer");
  EXPECT_EQ(p.SourceSocket(), "mail");
  EXPECT_EQ(p.Text(), "pong");
  // The first routine still has just the ping, so the answer was not delivered to the sender's
  // side as well.
  EXPECT_EQ(Catcher<0>::Count(), 1u);
}

// The port a test finds stays its own until the daemon has it: no other
// socket can bind it in between, and the daemon takes the very socket.
TEST(HeldPort, IsBoundUntilTheDaemonTakesItsSocket) {
  int port = FreeUdpPort();
  ASSERT_GT(port, 0);
  int other = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // The port is still held by the socket FreeUdpPort() opened, so a second bind must fail. errno
  // is checked right after it, before close() could change it.
  EXPECT_NE(bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  close(other);

  StationDaemon daemon(TQNETD_BINARY, "PC01", port);
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Log();
  EXPECT_NE(daemon.Log().find("listening on 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << daemon.Log();
  EXPECT_EQ(testing::TakeHeldSocket(port), -1) << "handed over, no longer held";
  std::vector<std::string> again{"tqnetd", "--listen", "127.0.0.1:" + std::to_string(port)};
  // With no socket left to hand over, the call gives -1 and has to leave the --listen option in
  // the arguments as it was.
  EXPECT_EQ(testing::HandOverHeldPort(again), -1);
  EXPECT_EQ(again[1], "--listen") << "a start again binds the port by number";
}

// A request message for a file service.
std::string ServiceRequest(uint16_t command, uint16_t count, const std::string& name,
                           uint16_t flags, const std::string& data = "") {
  // The head starts as all NULs, so fields not set here are zero and the name is padded. The name
  // is cut to kMsgNameSize - 1 bytes to keep its closing NUL. Only a block write carries the
  // permission word. The count is not derived from data: a write passes its number of bytes, a
  // listing the number of entries it wants.
  std::string m(kMessageHeadSize, '\0');
  auto* b = reinterpret_cast<uint8_t*>(m.data());
  PutWord(b + kMsgCommandOffset, command);
  PutWord(b + kMsgCountOffset, count);
  std::memcpy(b + kMsgNameOffset, name.data(), std::min(name.size(), kMsgNameSize - 1));
  PutWord(b + kMsgFlagsOffset, flags);
  if (command == kCommandWriteBlock) PutWord(b + kMsgPermissionOffset, kPermission);
  return m + data;
}

TEST_F(StationTest, TheFileServiceAnswersOnTheRequestersFileSocket) {
  int port_a = FreeUdpPort();
  int port_b = FreeUdpPort();
  StationDaemon a(TQNETD_BINARY, "PC01", port_a, {"--peer", Peer("PC02", port_b)});
  StationDaemon b(TQNETD_BINARY, "PC02", port_b, {"--peer", Peer("PC01", port_a)});
  ASSERT_TRUE(a.WaitReady()) << a.Log();
  ASSERT_TRUE(b.WaitReady()) << b.Log();
  Program at_b(b);
  ASSERT_EQ(at_b.Use(), 0);
  ASSERT_EQ(at_b.Register("file", Catcher<1>::Address()), 0);

  // One block shorter than 1024 bytes is a whole mail.
  const std::string mail("\x1a\0\x01\x02\x03\x04\x05hello", 12);
  // The mail is 12 bytes, seven control bytes and "hello". Its second byte is a NUL, so its length
  // is given outright, and the message travels as a std::string rather than a C string.
  ASSERT_EQ(at_b.Send("PC01", "fserv", "file",
                      ServiceRequest(kCommandWriteBlock, static_cast<uint16_t>(mail.size()),
                                     a.mailbox() + "\\MLBOXFIL.001", kOpenFlags, mail)),
            0);
  ASSERT_TRUE(Catcher<1>::WaitCount(1)) << a.Log() << b.Log();
  auto reply = Catcher<1>::At(0);
  EXPECT_EQ(reply.Machine(), "PC01");
  EXPECT_EQ(reply.DestinationSocket(), "file");
  EXPECT_EQ(reply.SourceSocket(), "fserv");
  // The size is asserted before the status and count are read, since a short reply would put those
  // offsets outside the vector.
  ASSERT_GE(reply.message.size(), kMessageHeadSize);
  EXPECT_EQ(GetWord(&reply.message[kMsgStatusOffset]), 0);
  EXPECT_EQ(GetWord(&reply.message[kMsgCountOffset]), mail.size());
  // The request named the file with a backslash after the mailbox directory; reading it back with
  // a slash shows that the daemon took the backslash as a path separator.
  EXPECT_EQ(testing::ReadWholeFile(a.mailbox() + "/MLBOXFIL.001"), mail);

  ASSERT_EQ(at_b.Send("PC01", "fserv", "file",
                      ServiceRequest(kCommandListDirectory, kListBatchEntries,
                                     a.mailbox() + "\\MLBOXFIL.*", kListAttributeMask)),
            0);
  ASSERT_TRUE(Catcher<1>::WaitCount(2)) << a.Log() << b.Log();
  // The Catcher keeps what it caught since SetUp(), so the answer to the write is still At(0) and
  // the listing is At(1).
  reply = Catcher<1>::At(1);
  ASSERT_GE(reply.message.size(), kMessageHeadSize + kListEntrySize);
  EXPECT_EQ(GetWord(&reply.message[kMsgStatusOffset]), 0);
  // In a listing's reply the count is in bytes, not entries: one matching file gives exactly one
  // kListEntrySize.
  EXPECT_EQ(GetWord(&reply.message[kMsgCountOffset]), kListEntrySize);
  // A 12-character name fills its field, without a NUL.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply.message[kMsgDataOffset + 9]), 12),
            "MLBOXFIL.001");
}

// The test's socket plays station PC02.
class StationWithTestPeer : public StationTest {
 protected:
  // The peer is a member and so is bound before SetUp() runs, which lets its port go into the
  // daemon's options. If an assertion fails here, GoogleTest skips the test body but still calls
  // TearDown(), where resetting an empty pointer does nothing.
  void SetUp() override {
    StationTest::SetUp();
    daemon = std::make_unique<StationDaemon>(TQNETD_BINARY, "PC01", FreeUdpPort(),
                                             std::vector<std::string>{"--peer", Peer("PC02", peer.port())});
    ASSERT_TRUE(daemon->WaitReady()) << daemon->Log();
    program = std::make_unique<Program>(*daemon);
    ASSERT_EQ(program->Use(), 0);
    ASSERT_EQ(program->Register("mail", Catcher<0>::Address()), 0);
  }
  void TearDown() override {
    // The program goes before the daemon, so its device is out of PumpedDevices() and the library
    // before the process it talks to is stopped.
    program.reset();
    daemon.reset();
    StationTest::TearDown();
  }
  TestPeer peer;
  std::unique_ptr<StationDaemon> daemon;
  std::unique_ptr<Program> program;
};

TEST_F(StationWithTestPeer, ASentPacketTravelsAsOneDatagram) {
  ASSERT_EQ(program->Send("PC02", "fserv", "file", std::string("req\0uest", 8)), 0);
  std::vector<uint8_t> d = peer.Receive();
  // The head is 56 bytes: 6 before the names, two station names of 16, two socket names of 8, and
  // a length word at 54. With the 8 bytes of text that makes 64. Asserting it first keeps the
  // indexes below in range.
  ASSERT_EQ(d.size(), 56u + 8u);
  EXPECT_EQ(Text(d, 0, 4), "TQNT");
  EXPECT_EQ(d[4], 1);
  EXPECT_EQ(Text(d, 6, 16), "PC01");
  EXPECT_EQ(Text(d, 22, 16), "PC02");
  EXPECT_EQ(Text(d, 38, 8), "fserv");
  EXPECT_EQ(Text(d, 46, 8), "file");
  // The length is stored low byte first, so 8 travels as 8, 0. It counts the NUL inside the text,
  // which must not end the message early.
  EXPECT_EQ(d[54] | (d[55] << 8), 8);
  EXPECT_EQ(std::string(d.begin() + 56, d.end()), std::string("req\0uest", 8));
}

TEST_F(StationWithTestPeer, ADatagramFromThePeerReachesTheRegisteredRoutine) {
  peer.SendTo(daemon->port(), PlainDatagram("PC02", "PC01", "mail", "file", "reply"));
  ASSERT_TRUE(Catcher<0>::WaitCount(1)) << daemon->Log();
  auto p = Catcher<0>::At(0);
  EXPECT_EQ(p.Machine(), "PC02");
  EXPECT_EQ(p.DestinationSocket(), "mail");
  EXPECT_EQ(p.SourceSocket(), "file");
  EXPECT_EQ(p.Text(), "reply");
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(p.header[i], 0) << "header byte " << i;
}

// Datagrams that come faster than the daemon looks are taken several at a
// time: however the daemon's reads cut them, every one reaches the routine
// once, in the order sent, a cut one among them dropped alone.
TEST_F(StationWithTestPeer, DatagramsThatArriveTogetherAreEachTakenOnceInOrder) {
  constexpr size_t kSent = 53;  // more than three of the daemon's reads take at once
  for (size_t i = 0; i < kSent; ++i) {
    // The oversized datagram goes out between "n19" and "n20", so 54 are sent and 53 must arrive.
    // It begins as a well-formed datagram, so its size is what sets it apart.
    if (i == 20) {
      auto oversized = PlainDatagram("PC02", "PC01", "mail", "file", "cut");
      oversized.resize(3000, 'x');
      peer.SendTo(daemon->port(), oversized);
    }
    peer.SendTo(daemon->port(), PlainDatagram("PC02", "PC01", "mail", "file", "n" + std::to_string(i)));
  }
  ASSERT_TRUE(Catcher<0>::WaitCount(kSent)) << Catcher<0>::Count() << " taken\n" << daemon->Log();
  EXPECT_TRUE(daemon->WaitForLog("datagram longer than any of the LAN")) << daemon->Log();
  // WaitCount() shows that enough came; the exact count shows that none came twice. The loop then
  // checks the order: At(20) must be "n20", with no gap where the cut one was.
  EXPECT_EQ(Catcher<0>::Count(), kSent);
  for (size_t i = 0; i < kSent; ++i) EXPECT_EQ(Catcher<0>::At(i).Text(), "n" + std::to_string(i)) << i;
}

// One row of the table. The name becomes part of the test's name, so it must be unique and made of
// letters and digits. The datagram is built by a function when the test runs, not when the table
// is set up.
struct BadDatagram {
  const char* name;
  std::function<std::vector<uint8_t>()> make;
  bool from_elsewhere;  // sent from a socket that is not the peer's
  const char* logged;
};

class StationDropsDatagram : public StationWithTestPeer,
                             public ::testing::WithParamInterface<BadDatagram> {};

TEST_P(StationDropsDatagram, AndStillTakesTheNextGoodOne) {
  const BadDatagram& bad = GetParam();
  std::vector<uint8_t> bytes = bad.make();
  if (bad.from_elsewhere) {
    TestPeer stranger;
    stranger.SendTo(daemon->port(), bytes);
  } else {
    peer.SendTo(daemon->port(), bytes);
  }
  // Waiting for the log line first shows that the bad datagram has been dealt with before the good
  // one is sent. The count of 1 below then means it was dropped, not merely late.
  EXPECT_TRUE(daemon->WaitForLog(bad.logged)) << daemon->Log();
  peer.SendTo(daemon->port(), PlainDatagram("PC02", "PC01", "mail", "file", "good"));
  ASSERT_TRUE(Catcher<0>::WaitCount(1)) << daemon->Log();
  EXPECT_EQ(Catcher<0>::Count(), 1u);
  EXPECT_EQ(Catcher<0>::At(0).Text(), "good");
}

INSTANTIATE_TEST_SUITE_P(
    Table, StationDropsDatagram,
    ::testing::Values(
        BadDatagram{"Garbage", [] { return std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}; }, false,
                    "malformed datagram"},
        BadDatagram{"LengthMismatch",
                    [] {
                      auto d = PlainDatagram("PC02", "PC01", "mail", "file", "bad");
                      // The length word still says 3 while 4 bytes of message follow, so one byte
                      // too many is enough for a refusal.
                      d.push_back('x');
                      return d;
                    },
                    false, "malformed datagram"},
        BadDatagram{"Oversized",
                    [] {
                      auto d = PlainDatagram("PC02", "PC01", "mail", "file", "bad");
                      // The length word is wrong here as well, yet the expected log line speaks of
                      // the size, so the daemon has to report the size first.
                      d.resize(3000, 'x');
                      return d;
                    },
                    false, "datagram longer than any of the LAN"},
        BadDatagram{"FromAnotherAddress",
                    [] { return PlainDatagram("PC02", "PC01", "mail", "file", "bad"); }, true,
                    "unknown station or address"},
        BadDatagram{"FromAnUnknownStation",
                    [] { return PlainDatagram("PC07", "PC01", "mail", "file", "bad"); }, false,
                    "from a peer's address under another name"},
        BadDatagram{"ForAnotherStation",
                    [] { return PlainDatagram("PC02", "PC03", "mail", "file", "bad"); }, false,
                    "for another station"},
        BadDatagram{"ForAnUnregisteredSocket",
                    [] { return PlainDatagram("PC02", "PC01", "nobody", "file", "bad"); }, false,
                    "nobody registered the socket"}),
    [](const auto& info) { return std::string(info.param.name); });

struct StartMistake {
  const char* name;
  std::vector<std::string> args;  // "$MB": a mailbox directory, "$DEV": a device path
  const char* message;
};

class DaemonRefusesToStart : public ::testing::TestWithParam<StartMistake> {};

TEST_P(DaemonRefusesToStart, WithAMessageAndAFailingStatus) {
  ScratchDir dir;
  mkdir((dir / "mb").c_str(), 0700);
  std::vector<std::string> args = GetParam().args;
  // The scratch directory is known only at run time, so the table holds placeholders, replaced
  // here in a copy of the arguments. Only an argument that is exactly "$MB" or "$DEV" is replaced,
  // not one that contains it.
  for (auto& a : args) {
    if (a == "$MB") a = dir / "mb";
    if (a == "$DEV") a = dir / "device";
  }
  Finished f = RunToEnd(TQNETD_BINARY, args);
  EXPECT_EQ(f.exit_status, 2) << "a mistake in the options";
  EXPECT_NE(f.output.find(GetParam().message), std::string::npos) << f.output;
  struct stat st {};
  EXPECT_NE(lstat((dir / "device").c_str(), &st), 0) << "no device socket is left";
}

// Each row makes one mistake among otherwise usable options, so its message can be traced to that
// mistake. For example, 70000 is above 65535, and STATION09 has nine characters where eight are
// allowed.
INSTANTIATE_TEST_SUITE_P(
    Table, DaemonRefusesToStart,
    ::testing::Values(
        StartMistake{"NoStation", {"--listen", "127.0.0.1:4001", "--mailbox", "$MB", "--device", "$DEV"},
                     "no station name"},
        StartMistake{"BadPort",
                     {"--station", "PC01", "--listen", "127.0.0.1:70000", "--mailbox", "$MB",
                      "--device", "$DEV"},
                     "from 1 to 65535"},
        // Longer than TQPOST.CFG's machine names: refused before anything
        // starts, as any other mistake in the options.
        StartMistake{"StationNameOfNine",
                     {"--station", "STATION09", "--listen", "127.0.0.1:4001", "--mailbox", "$MB",
                      "--device", "$DEV"},
                     "must be 1 to 8 printable characters"},
        StartMistake{"UnknownOption",
                     {"--station", "PC01", "--listen", "127.0.0.1:4001", "--mailbox", "$MB",
                      "--device", "$DEV", "--fast"},
                     "unknown option"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DaemonStart, APortInUseIsRefused) {
  // The holder keeps its socket bound until the test ends, so the port is taken for the whole run
  // of the daemon.
  TestPeer holder;
  ScratchDir dir;
  Finished f = RunToEnd(TQNETD_BINARY, {"--station", "PC01", "--listen",
                                        "127.0.0.1:" + std::to_string(holder.port()), "--mailbox",
                                        dir.path(), "--device", dir / "device"});
  EXPECT_NE(f.exit_status, 0);
  EXPECT_NE(f.output.find("the port is in use"), std::string::npos) << f.output;
  struct stat st {};
  EXPECT_NE(lstat((dir / "device").c_str(), &st), 0);
}

TEST(DaemonStart, ADeviceDirectoryOthersCanEnterIsRefused) {
  ScratchDir dir;
  mkdir((dir / "open").c_str(), 0755);
  // The mode given to mkdir() is narrowed by the umask: under 077 the directory would come out as
  // 0700 and not be open at all. chmod() sets 0755 whatever the umask is.
  chmod((dir / "open").c_str(), 0755);
  Finished f = RunToEnd(TQNETD_BINARY, {"--station", "PC01", "--listen",
                                        "127.0.0.1:" + std::to_string(FreeUdpPort()), "--mailbox",
                                        dir.path(), "--device", dir / "open/device"});
  EXPECT_NE(f.exit_status, 0);
  EXPECT_NE(f.output.find("open to other users"), std::string::npos) << f.output;
}

TEST(DaemonStart, AMissingDeviceDirectoryIsMadeForTheUserAlone) {
  ScratchDir dir;
  StationDaemon probe(TQNETD_BINARY, "PC01", FreeUdpPort(),
                      {"--device", dir / "tqnet/device"});
  // The wait is for the socket to appear at the path given in this test's own --device option, two
  // levels below the scratch directory, of which "tqnet" does not exist yet.
  ASSERT_TRUE(testing::WaitFor([&] {
    struct stat st {};
    return lstat((dir / "tqnet/device").c_str(), &st) == 0;
  })) << probe.Log();
  struct stat st {};
  ASSERT_EQ(lstat((dir / "tqnet").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(lstat((dir / "tqnet/device").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DaemonStart, ASecondDaemonOnTheSameDeviceIsRefused) {
  StationDaemon first(TQNETD_BINARY, "PC01", FreeUdpPort());
  ASSERT_TRUE(first.WaitReady()) << first.Log();
  ScratchDir dir;
  // The second daemon has its own name, port and mailbox, so the device path is all the two share
  // and the only ground for refusal.
  Finished f = RunToEnd(TQNETD_BINARY, {"--station", "PC02", "--listen",
                                        "127.0.0.1:" + std::to_string(FreeUdpPort()), "--mailbox",
                                        dir.path(), "--device", first.device()});
  EXPECT_NE(f.exit_status, 0);
  EXPECT_NE(f.output.find("another station daemon serves"), std::string::npos) << f.output;
  struct stat st {};
  // The refused daemon must not remove the path on its way out, or new clients could no longer
  // reach the first one.
  EXPECT_EQ(lstat(first.device().c_str(), &st), 0) << "the first one's socket stays";
}

TEST(DaemonStop, SigtermEndsCleanlyAndRemovesTheDevice) {
  StationDaemon daemon(TQNETD_BINARY, "PC01", FreeUdpPort());
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Log();
  EXPECT_EQ(daemon.Stop(), 0);
  struct stat st {};
  EXPECT_NE(lstat(daemon.device().c_str(), &st), 0);
  EXPECT_NE(daemon.Log().find("stopping on signal"), std::string::npos) << daemon.Log();
}

TEST(DaemonStart, SettingsFromAConfigurationFile) {
  ScratchDir dir;
  std::string config = dir / "tqnetd.conf";
  // The stream is a temporary, destroyed at the end of this statement, so the settings are flushed
  // and the file closed before the daemon starts.
  std::ofstream(config) << "# test\nstopped = yes\ntick-ms = 5\n";
  StationDaemon daemon(TQNETD_BINARY, "PC01", FreeUdpPort(), {"--config", config});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Log();
  // The device is asked directly, without a Program, so the library's shared state stays untouched
  // and needs no cleaning up. The name passed to Open() is eight characters long, the last of them
  // a space.
  PosixLanDevice device(daemon.device());
  int16_t handle = device.Open("$TQ-NET ");
  ASSERT_GE(handle, 0);
  DriverStatus status{};
  ASSERT_EQ(device.IoctlRead(handle, status.data(), 20), 20);
  device.Close(handle);
  EXPECT_NE(GetWord(&status[kStatusStateOffset]), 1) << "stopped, as the file says";
}

TEST(DaemonStart, HelpPrintsTheUsage) {
  Finished f = RunToEnd(TQNETD_BINARY, {"--help"});
  // Help is not a mistake in the options: it ends with 0, where the refused starts in the table
  // above end with 2, although no station is named here either.
  EXPECT_EQ(f.exit_status, 0);
  EXPECT_NE(f.output.find("--station NAME"), std::string::npos) << f.output;
}

}  // namespace
}  // namespace tq

#endif  // TQNETD_BINARY
