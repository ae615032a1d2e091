// The operator's commands and the new-mail hook, through real daemons:
// `tqnetd status` (peers heard and never heard, drops under their kinds),
// `tqnetd ping` (a running peer answers, a stopped one does not), and
// --on-mail (once per published mail, names only as plain arguments, never
// in the way of an upload).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "wire/device_frames.h"
#include "tests/support/station_daemon.h"
#include "tests/tqnetd/test_peer.h"
#include "wire/seal/datagram_seal.h"
#include "tqnetd/lan_key_file.h"
#include "tqnetd/mail_hook.h"
#include "tqnetd/options.h"
#include "transfer/packets.h"

namespace tq {
namespace {

// One row of the splitter's table. The words of a row count only when ok is true; what the
// splitter leaves behind after a refusal is not pinned down.
struct SplitCase {
  const char* command;
  bool ok;
  std::vector<std::string> words;
};

TEST(HookCommand, IsSplitByItsOwnRule) {
  // Three rules show in the good rows. Blanks and tabs in a run part words only once; single
  // quotes keep double quotes and "$2" as they are; and a quoted piece joins the text that touches
  // it, so a"b c"d is the one word "ab cd". A dollar sign, a semicolon or a star passes through
  // unchanged, because no shell reads the command.
  const SplitCase cases[] = {
      {"/usr/bin/notify-send  New\tmail", true, {"/usr/bin/notify-send", "New", "mail"}},
      {"/bin/sh -c 'notify-send \"from $2\" \"$1\"' hook", true,
       {"/bin/sh", "-c", "notify-send \"from $2\" \"$1\"", "hook"}},
      {"a\"b c\"d ';$(x)'", true, {"ab cd", ";$(x)"}},
      {"x;rm$IFS-rf *", true, {"x;rm$IFS-rf", "*"}},  // no character but blanks and quotes is special
      {"\"unclosed", false, {}},
      {"   ", false, {}},
      {"\"\" arg", false, {}},  // no program
  };
  for (const SplitCase& c : cases) {
    std::vector<std::string> words;
    EXPECT_EQ(station::SplitHookCommand(c.command, words), c.ok) << c.command;
    if (c.ok) {
      EXPECT_EQ(words, c.words) << c.command;
    }
  }
}

// The splitter's refusal has to surface while the options are read, so that a mistyped hook stops
// the daemon at its start and not at the first mail.
TEST(HookCommand, AnUnclosedQuoteIsAMistakeOfTheOptions) {
  testing::ScratchDir dir;
  const std::string mailbox = dir.path();
  station::StationOptions options;
  std::string error;
  // Nine words, the count given to ParseOptions below. The good line has eight, since its option
  // and value share one word after "=".
  const char* bad[] = {"tqnetd", "--station", "PC01", "--listen", "127.0.0.1:9", "--mailbox", mailbox.c_str(),
                       "--on-mail", "'notify"};
  EXPECT_FALSE(station::ParseOptions(9, bad, options, error));
  EXPECT_NE(error.find("on-mail"), std::string::npos) << error;
  const char* good[] = {"tqnetd", "--station", "PC01", "--listen", "127.0.0.1:9", "--mailbox", mailbox.c_str(),
                        "--on-mail=notify 'new mail'"};
  ASSERT_TRUE(station::ParseOptions(8, good, options, error)) << error;
  // The option keeps the command as it was typed, quotes included; parsing only checks that it can
  // be split.
  EXPECT_EQ(options.on_mail, "notify 'new mail'");
}

}  // namespace
}  // namespace tq

#if defined(TQNETD_BINARY)

namespace tq {
namespace {

namespace fs = std::filesystem;
using tqnet::DatagramSeal;
using tqnet::LanKey;
using testing::Finished;
using testing::FreeUdpPort;
using testing::PlainDatagram;
using testing::RunToEnd;
using testing::ScratchDir;
using testing::Sealed;
using testing::StationDaemon;
using testing::TestPeer;
using testing::WaitFor;
using Bytes = std::vector<uint8_t>;

// 64 hexadecimal digits. The daemons read this text from a file and the tests parse it into a
// LanKey, so both ends seal with the same key.
const std::string kKey = "6d1f0c9a4b2e87d35f60a1c4e9b2d7f08a3c5e1b7d9f2a4c6e8b0d2f4a6c8e0b";

// Writes the key where a daemon can read it and gives back the path. The directory has to outlive
// the daemons that are started with it.
std::string KeyFile(const ScratchDir& dir) {
  const std::string path = dir / "lan.key";
  // The unnamed stream closes at the end of this statement, so the whole key is on disk before the
  // mode is set and the path handed on.
  std::ofstream(path) << kKey << "\n";
  // A key file is to have mode 0600 or 0400; without this the mode would depend on the umask of
  // whoever runs the tests.
  chmod(path.c_str(), 0600);
  return path;
}

Finished Tqnetd(const std::vector<std::string>& args) { return RunToEnd(TQNETD_BINARY, args); }

// The report's lines of a peer: its row and the indented lines under it
// ("" when none).
std::string PeerLine(const std::string& report, const std::string& peer) {
  std::istringstream in(report);
  std::string lines;
  bool in_peer = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(peer + " ", 0) == 0) {
      in_peer = true;
    } else if (in_peer && line.rfind(" ", 0) != 0) {
      break;
    }
    if (in_peer) lines += line + "\n";
  }
  return lines;
}

// Every line of a report fits a terminal of 80 columns.
void ExpectEightyColumns(const std::string& report) {
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) EXPECT_LE(line.size(), 80u) << "'" << line << "'\n" << report;
}

// Counts the places where the text stands. The search goes on one character after each hit, so
// overlapping ones count too: "aa" stands twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A connection to a device that says hello (a session) or nothing.
int Connect(const std::string& device, bool hello) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and the copy stops one byte short of the field, so the path ends in a
  // NUL whatever its length.
  std::strncpy(address.sun_path, device.c_str(), sizeof address.sun_path - 1);
  // SEQPACKET keeps message boundaries: one send is one frame and one recv gives one whole reply,
  // with no loop to gather pieces. The caller owns the descriptor that is returned and closes it.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  // Waiting for the reply matters as much as sending the hello: when this returns, the daemon has
  // opened the session, so a caller may count on it at once.
  if (hello) {
    tqnet::Frame frame(tqnet::kHello);
    send(fd, frame.bytes.data(), frame.size, MSG_NOSIGNAL);
    std::array<uint8_t, 64> reply{};
    // An error (-1), a closed connection (0) and a short reply all fall under 4, and the word is
    // read only when the bytes for it have come.
    if (recv(fd, reply.data(), reply.size(), 0) < 4 || GetWord(reply.data()) != tqnet::kHelloReply) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

// ---- tqnetd status -------------------------------------------------------

class StatusOfAKeyedStation : public ::testing::Test {
 protected:
  // The order is fixed by what each step needs. The key comes before the peer that seals with it,
  // the test's sockets exist before the daemon is told their addresses, and the epoch can be
  // learned only from a daemon that is ready. A failed ASSERT here keeps the test body from
  // running.
  void SetUp() override {
    ASSERT_TRUE(key.Parse(kKey.data(), kKey.size()));
    pc02 = std::make_unique<testing::SealingPeer>(heard, key, "PC02", "PC01");
    daemon = std::make_unique<StationDaemon>(
        TQNETD_BINARY, "PC01", FreeUdpPort(),
        std::vector<std::string>{"--peer", heard.PeerSetting("PC02"), "--peer", silent.PeerSetting("PC03"),
                                 "--key-file", KeyFile(keys)});
    ASSERT_TRUE(daemon->WaitReady()) << daemon->Log();
    ASSERT_TRUE(pc02->LearnEpoch(daemon->port())) << daemon->Log();
  }
  Finished Status() { return Tqnetd({"status", "--device", daemon->device()}); }

  // Members go in reverse order, so the daemon ends first, then the sealing peer, then the
  // sockets, and the directory with the key file last.
  ScratchDir keys;
  LanKey key;
  TestPeer heard, silent;
  TestPeer stranger{0x7f000002};  // another host
  std::unique_ptr<testing::SealingPeer> pc02;
  std::unique_ptr<StationDaemon> daemon;
};

TEST_F(StatusOfAKeyedStation, ShowsAPeerHeardOneNeverHeardAndTheDropsByKind) {
  const Bytes sealed = pc02->Seal(PlainDatagram("PC02", "PC01", "mail", "file", "hello"));
  heard.SendTo(daemon->port(), sealed);
  ASSERT_TRUE(daemon->WaitForLog("nobody registered the socket")) << daemon->Log();
  heard.SendTo(daemon->port(), sealed);  // the same again: a replay
  heard.SendTo(daemon->port(), PlainDatagram("PC02", "PC01", "mail", "file", "plain"));
  stranger.SendTo(daemon->port(), pc02->Seal(PlainDatagram("PC02", "PC01", "mail", "file", "x")));
  ASSERT_TRUE(daemon->WaitForLog("datagram from an unknown station")) << daemon->Log();
  ASSERT_TRUE(daemon->WaitForLog("replayed datagram")) << daemon->Log();
  ASSERT_TRUE(daemon->WaitForLog("unsealed datagram")) << daemon->Log();

  const Finished status = Status();
  ASSERT_EQ(status.exit_status, 0) << status.output;
  EXPECT_NE(status.output.find("station PC01 on 127.0.0.1:" + std::to_string(daemon->port())), std::string::npos)
      << status.output;
  ExpectEightyColumns(status.output);
  EXPECT_NE(status.output.find("sealed with the LAN key"), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("0 sessions open"), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("\ndropped: 1 not a peer, 1 unsealed, 1 replayed, 1 undelivered\n"), std::string::npos)
      << status.output;
  const std::string pc02 = PeerLine(status.output, "PC02");
  const std::string pc03 = PeerLine(status.output, "PC03");
  EXPECT_NE(pc02.find("s ago"), std::string::npos) << status.output;
  EXPECT_NE(pc02.find(" 4 "), std::string::npos) << pc02;  // the epoch request and three datagrams in
  EXPECT_NE(pc02.find("1 unsealed, 1 replayed"), std::string::npos) << pc02;
  // Nothing went to PC03 or came from it.
  EXPECT_NE(pc03.find("not yet"), std::string::npos) << status.output;
  EXPECT_EQ(pc03.find("dropped"), std::string::npos) << pc03;
}

TEST_F(StatusOfAKeyedStation, OneSessionIsOneSession) {
  const int session = Connect(daemon->device(), true);
  ASSERT_GE(session, 0);
  const Finished status = Status();
  EXPECT_NE(status.output.find(", 1 session open,"), std::string::npos) << status.output;
  close(session);
}

// A peer counts as heard only by a datagram that holds: what comes from its
// address unsealed, forged or replayed is counted in, but is no sign of it.
TEST_F(StatusOfAKeyedStation, APeerWhoseDatagramsAllFailIsNeverHeard) {
  silent.SendTo(daemon->port(), PlainDatagram("PC03", "PC01", "mail", "file", "plain"));
  Bytes forged = pc02->Seal(PlainDatagram("PC03", "PC01", "mail", "file", "forged"));
  forged[tqnet::kDatagramHeadSize] ^= 1;
  silent.SendTo(daemon->port(), forged);
  ASSERT_TRUE(daemon->WaitForLog(" 2 dropped)")) << daemon->Log();
  const Finished status = Status();
  ASSERT_EQ(status.exit_status, 0) << status.output;
  const std::string pc03 = PeerLine(status.output, "PC03");
  EXPECT_NE(pc03.find("never"), std::string::npos) << status.output;
  EXPECT_NE(pc03.find(" 2 "), std::string::npos) << pc03;  // both counted in
}

// Neither a device full of sessions nor one full of idle connections keeps
// the report from its user.
TEST_F(StatusOfAKeyedStation, AnswersWhenAllSessionsAndIdleConnectionsAreTaken) {
  // 32 sessions and then 32 connections that never speak, 64 in all, held open until the report
  // has been read.
  std::vector<int> held;
  for (int i = 0; i < 32; ++i) held.push_back(Connect(daemon->device(), true));
  for (int i = 0; i < 32; ++i) held.push_back(Connect(daemon->device(), false));
  // Connect gives -1 for a refusal, so this makes sure the device really is full before the report
  // is tried; otherwise the test would prove nothing.
  ASSERT_TRUE(std::none_of(held.begin(), held.end(), [](int fd) { return fd < 0; }));
  const Finished status = Tqnetd({"status", "--device=" + daemon->device()});
  EXPECT_EQ(status.exit_status, 0) << status.output << daemon->Log();
  // The report's own connection is not counted as a session, or this would say 33.
  EXPECT_NE(status.output.find("32 sessions open"), std::string::npos) << status.output;
  for (int fd : held) close(fd);
}

// Requests past what a peer is answered a second, and replies to nothing
// this station asked, are each counted, under a kind that says so.
struct UnansweredCase {
  const char* name;
  uint8_t kind;        // what PC02 sends, all at once, each with a nonce of its own
  int sent;
  uint8_t answer;      // the kind of PC01's answers
  int per_second;      // answered in a second (0: none at all)
  const char* counted; // the kind the rest are dropped under
};
void PrintTo(const UnansweredCase& c, std::ostream* os) { *os << c.name; }

class StatusOfUnanswered : public StatusOfAKeyedStation, public ::testing::WithParamInterface<UnansweredCase> {};

TEST_P(StatusOfUnanswered, CountsThemUnderTheirKind) {
  const UnansweredCase& c = GetParam();
  for (int i = 0; i < c.sent; ++i) {
    const uint64_t nonce = 0x6e6f6e6365000100ull + uint64_t(i);
    const Bytes plain = testing::EpochDatagram(c.kind, "PC02", "PC01", nonce);
    // A request carries no epoch of the station's; the rest carry its own.
    heard.SendTo(daemon->port(),
                 c.kind == tqnet::kEpochRequest ? pc02->SealAs(plain, 0, pc02->epoch()) : pc02->Seal(plain));
  }
  int answers = 0;
  for (Bytes got = heard.Receive(500); !got.empty(); got = heard.Receive(500)) {
    tqnet::Packet packet;
    tqnet::SealFields fields;
    ASSERT_TRUE(pc02->Open(got, packet, fields));
    if (packet.kind == c.answer) ++answers;
  }
  // The burst may straddle the start of a second, and PC02's own epoch
  // request when the test began may have used an answer of this one.
  EXPECT_GE(answers, c.per_second - (c.kind == tqnet::kEpochRequest ? 1 : 0));
  EXPECT_LE(answers, 2 * c.per_second);
  const std::string dropped = "dropped: " + std::to_string(c.sent - answers) + " " + c.counted + "\n";
  Finished status;
  EXPECT_TRUE(WaitFor([&] {
    status = Status();
    return status.output.find(dropped) != std::string::npos;
  })) << status.output << daemon->Log();
  EXPECT_NE(PeerLine(status.output, "PC02").find(std::to_string(c.sent - answers) + " " + c.counted), std::string::npos)
      << status.output;
}

INSTANTIATE_TEST_SUITE_P(
    Table, StatusOfUnanswered,
    ::testing::Values(UnansweredCase{"EchoRequests", tqnet::kEchoRequest, 30, tqnet::kEchoReply, 10, "over budget"},
                      UnansweredCase{"EpochRequests", tqnet::kEpochRequest, 30, tqnet::kEpochReply, 20, "over budget"},
                      UnansweredCase{"EchoRepliesToNoProbe", tqnet::kEchoReply, 3, tqnet::kEchoReply, 0, "unasked"},
                      UnansweredCase{"EpochRepliesToNoRequest", tqnet::kEpochReply, 3, tqnet::kEpochReply, 0,
                                     "unasked"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Status, FindsTheDeviceThroughTqnetDevice) {
  StationDaemon daemon(TQNETD_BINARY, "PC01", FreeUdpPort(), {"--peer", "PC02=127.0.0.1:9"});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Log();
  const Finished status = RunToEnd("/usr/bin/env", {"TQNET_DEVICE=" + daemon.device(), TQNETD_BINARY, "status"});
  EXPECT_EQ(status.exit_status, 0) << status.output;
  EXPECT_NE(status.output.find("NOT sealed"), std::string::npos) << status.output;
  EXPECT_NE(PeerLine(status.output, "PC02").find("not yet"), std::string::npos) << status.output;
}

TEST(Status, WithoutADaemonSaysSoOnOneLineAndExits2) {
  ScratchDir dir;
  // The directory is new and nothing was made in it, so there is no socket at this path to connect
  // to.
  const Finished status = Tqnetd({"status", "--device", dir / "device"});
  EXPECT_EQ(status.exit_status, 2);
  // Compared whole and not searched, so a second line of any kind would fail the test.
  EXPECT_EQ(status.output, "tqnetd: no station daemon answers at " + (dir / "device") + "\n");
}

// ---- tqnetd ping ---------------------------------------------------------

class PingBetweenStations : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each daemon is told the other's port when it starts, so both ports are picked before either
    // runs. The two also share one key file.
    const int port_a = FreeUdpPort(), port_b = FreeUdpPort();
    const std::string key = KeyFile(keys);
    a = std::make_unique<StationDaemon>(
        TQNETD_BINARY, "PC01", port_a,
        std::vector<std::string>{"--peer", "PC02=127.0.0.1:" + std::to_string(port_b), "--key-file", key});
    b = std::make_unique<StationDaemon>(
        TQNETD_BINARY, "PC02", port_b,
        std::vector<std::string>{"--peer", "PC01=127.0.0.1:" + std::to_string(port_a), "--key-file", key});
    // Both must be ready before a test pings, or the first probe could reach a port where nobody
    // listens yet and be counted as lost.
    ASSERT_TRUE(a->WaitReady()) << a->Log();
    ASSERT_TRUE(b->WaitReady()) << b->Log();
  }
  // Runs the ping through the device of PC01, so the probes go from PC01 to whatever peer is
  // named. The device comes after the peer and the count, which shows that the options may follow
  // the name.
  Finished Ping(const std::vector<std::string>& rest) {
    std::vector<std::string> args{"ping"};
    args.insert(args.end(), rest.begin(), rest.end());
    args.push_back("--device");
    args.push_back(a->device());
    return Tqnetd(args);
  }
  ScratchDir keys;
  std::unique_ptr<StationDaemon> a, b;
};

TEST_F(PingBetweenStations, ARunningPeerAnswersAndTheStatusShowsTheRoundTrip) {
  const Finished ping = Ping({"PC02", "-c", "2"});
  EXPECT_EQ(ping.exit_status, 0) << ping.output << a->Log() << b->Log();
  EXPECT_EQ(Count(ping.output, "answer from PC02"), 2u) << ping.output;
  EXPECT_EQ(Count(ping.output, "no answer"), 0u) << ping.output;
  EXPECT_NE(ping.output.find("2 probes sent, 2 answered, 0% lost"), std::string::npos) << ping.output;
  EXPECT_NE(ping.output.find("rtt min/avg/max = "), std::string::npos) << ping.output;
  // Sealed both ways: nothing was dropped on either side.
  EXPECT_EQ(a->Log().find("dropped"), std::string::npos) << a->Log();
  EXPECT_EQ(b->Log().find("dropped"), std::string::npos) << b->Log();

  const Finished status = Tqnetd({"status", "--device", a->device()});
  const std::string pc02 = PeerLine(status.output, "PC02");
  EXPECT_EQ(pc02.find("never"), std::string::npos) << status.output;
  // The last round trip, and how old it is.
  EXPECT_TRUE(std::regex_search(pc02, std::regex(" [0-9]+\\.[0-9]{3} ms, [0-9]s ago "))) << pc02;
  ExpectEightyColumns(status.output);

  const Finished one = Ping({"PC02", "-c", "1"});
  EXPECT_NE(one.output.find("1 probe sent, 1 answered, 0% lost"), std::string::npos) << one.output;
}

TEST_F(PingBetweenStations, AStoppedPeerGivesNoAnswerAndExit1) {
  ASSERT_EQ(b->Stop(), 0);
  // Not spoken to yet, and then spoken to but never heard: the status tells
  // the two apart.
  const Finished before = Tqnetd({"status", "--device", a->device()});
  EXPECT_NE(PeerLine(before.output, "PC02").find(" not yet "), std::string::npos) << before.output;
  const Finished ping = Ping({"PC02", "-c", "2"});
  EXPECT_EQ(ping.exit_status, 1) << ping.output;
  EXPECT_EQ(Count(ping.output, "no answer from PC02"), 2u) << ping.output;
  EXPECT_NE(ping.output.find("2 probes sent, 0 answered, 100% lost"), std::string::npos) << ping.output;
  const Finished after = Tqnetd({"status", "--device", a->device()});
  EXPECT_NE(PeerLine(after.output, "PC02").find(" never "), std::string::npos) << after.output;
}

// Output that cannot be written (a full disk) is not success: each command
// says so on standard error and exits 2, even when the peer answered.
TEST_F(PingBetweenStations, OutputThatCannotBeWrittenIsAFailure) {
  const std::vector<std::string> commands[] = {{"status"}, {"ping", "PC02", "-c", "1"}};
  for (const std::vector<std::string>& command : commands) {
    // The shell is needed for the redirection only. The program and the device come in as $0 and
    // $1, quoted, so their paths need no escaping, and exec puts tqnetd in the shell's place, so
    // the exit status is its own. The second command becomes: exec "$0" ping PC02 -c 1 --device
    // "$1" > /dev/full
    std::string line = "exec \"$0\"";
    for (const std::string& word : command) line += " " + word;
    // Each write to /dev/full fails with ENOSPC. Standard error is not redirected, so the
    // complaint still reaches the captured output.
    line += " --device \"$1\" > /dev/full";
    const Finished run = RunToEnd("/bin/sh", {"-c", line, TQNETD_BINARY, a->device()});
    EXPECT_EQ(run.exit_status, 2) << command[0] << ": " << run.output;
    EXPECT_NE(run.output.find("tqnetd: cannot write the output: No space left on device"), std::string::npos)
        << command[0] << ": " << run.output;
  }
}

// The name is looked up among the station's peers before anything is probed, so an unknown one is
// a mistake of the command and not a lost answer.
TEST_F(PingBetweenStations, AStationThatIsNoPeerIsRefusedWithExit2) {
  const Finished ping = Ping({"PC09"});
  EXPECT_EQ(ping.exit_status, 2) << ping.output;
  EXPECT_NE(ping.output.find("PC09 is not a peer of this station"), std::string::npos) << ping.output;
}

// The echo of a station is sealed, and a peer's echoes are answered at a
// bounded rate.
TEST(Echo, IsSealedAndAnsweredAtABoundedRate) {
  // The test itself plays PC02 here, because it has to send faster than the ping command would and
  // to look into each answer's seal.
  ScratchDir keys;
  LanKey key;
  ASSERT_TRUE(key.Parse(kKey.data(), kKey.size()));
  TestPeer peer;
  testing::SealingPeer pc02(peer, key, "PC02", "PC01");
  StationDaemon daemon(TQNETD_BINARY, "PC01", FreeUdpPort(),
                       {"--peer", peer.PeerSetting("PC02"), "--key-file", KeyFile(keys)});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Log();
  ASSERT_TRUE(pc02.LearnEpoch(daemon.port())) << daemon.Log();

  constexpr int kSent = 40;
  for (int i = 0; i < kSent; ++i) {
    tqnet::Packet echo;
    echo.kind = tqnet::kEchoRequest;
    echo.source_station = "PC02";
    echo.destination_station = "PC01";
    // The first byte is the number of the request, so no two of them carry the same bytes. The
    // packet only points at this buffer, which therefore has to live until the encoding below is
    // done.
    const Bytes nonce{uint8_t(i), 1, 2, 3, 4, 5, 6, 7};
    echo.message = nonce.data();
    echo.length = nonce.size();
    std::array<uint8_t, tqnet::kMaxDatagram> plain;
    // A size of 0 means that the packet could not be encoded. The buffer is as large as the
    // largest datagram, so only its first "size" bytes are sealed and sent.
    const size_t size = tqnet::EncodeDatagram(echo, plain);
    ASSERT_GT(size, 0u);
    peer.SendTo(daemon.port(), pc02.Seal(Bytes(plain.begin(), plain.begin() + size)));
  }
  int answers = 0;
  for (;;) {
    // The first answer gets ten seconds, for a slow machine; after that one second of silence
    // counts as the end. An empty result is the timeout.
    Bytes got = peer.Receive(answers == 0 ? 10000 : 1000);
    if (got.empty()) break;
    tqnet::Packet answer;
    tqnet::SealFields fields;
    ASSERT_TRUE(pc02.Open(got, answer, fields));
    // An answer is sealed for the epoch of its receiver. The test never told the daemon that epoch
    // in a step of its own, so it can only have come with what PC02 sent.
    EXPECT_EQ(fields.to_epoch, pc02.epoch()) << "PC01 learned PC02's epoch from the request";
    EXPECT_EQ(answer.kind, tqnet::kEchoReply);
    EXPECT_EQ(answer.destination_station, "PC02");
    ++answers;
    if (answers == kSent) break;
  }
  // Ten a second; the burst may straddle the start of a second.
  EXPECT_GE(answers, 10);
  // Two seconds with ten answers each give 20. Without the limit all 40 requests would be answered
  // and this would fail.
  EXPECT_LE(answers, 20);
  EXPECT_NE(daemon.Log().find("more than 10 a second"), std::string::npos) << daemon.Log();
}

// A probe is answered once: a doubled echo reply (a LAN doubles datagrams)
// gives the asker one answer, and no "no answer" when its second is over.
TEST(Echo, ADoubledReplyAnswersItsProbeOnce) {
  TestPeer peer;
  StationDaemon daemon(TQNETD_BINARY, "PC01", FreeUdpPort(), {"--peer", peer.PeerSetting("PC02")});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Log();
  const int asker = Connect(daemon.device(), false);
  ASSERT_GE(asker, 0);
  tqnet::Frame ping(static_cast<tqnet::FrameType>(tqnet::kPing));
  uint8_t name[tqnet::kStationNameSize] = {'P', 'C', '0', '2'};
  ping.Append(name, sizeof name);
  ping.Append16(7);
  ASSERT_EQ(send(asker, ping.bytes.data(), ping.size, MSG_NOSIGNAL), ssize_t(ping.size));

  const Bytes request = peer.Receive();
  tqnet::Packet echo;
  ASSERT_TRUE(tqnet::DecodeDatagram(request.data(), request.size(), echo)) << daemon.Log();
  ASSERT_EQ(echo.kind, tqnet::kEchoRequest);
  tqnet::Packet answer;
  answer.kind = tqnet::kEchoReply;
  answer.source_station = "PC02";
  answer.destination_station = "PC01";
  answer.message = echo.message;
  answer.length = echo.length;
  std::array<uint8_t, tqnet::kMaxDatagram> reply;
  const size_t size = tqnet::EncodeDatagram(answer, reply);
  ASSERT_GT(size, 0u);
  peer.SendTo(daemon.port(), Bytes(reply.begin(), reply.begin() + size));
  peer.SendTo(daemon.port(), Bytes(reply.begin(), reply.begin() + size));

  // Every frame the asker gets until well past the probe's second.
  std::vector<std::pair<uint16_t, uint16_t>> answers;  // result, sequence
  timeval limit{1, 500000};
  setsockopt(asker, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  for (;;) {
    std::array<uint8_t, tqnet::kMaxFrame> frame{};
    const ssize_t n = recv(asker, frame.data(), frame.size(), 0);
    if (n <= 0) break;
    ASSERT_EQ(GetWord(frame.data()), tqnet::kPingReply);
    ASSERT_GE(size_t(n), tqnet::kFrameHeadSize + tqnet::kPingReplySize);
    answers.emplace_back(GetWord(frame.data() + tqnet::kFrameHeadSize),
                         GetWord(frame.data() + tqnet::kFrameHeadSize + 2));
  }
  close(asker);
  EXPECT_EQ(answers, (std::vector<std::pair<uint16_t, uint16_t>>{{tqnet::kPingAnswered, 7}})) << daemon.Log();
}

// ---- the new-mail hook ---------------------------------------------------

// A write-block request of the file service, as a sender's program makes it.
Bytes WriteBlock(const std::string& mailbox, const std::string& name, uint32_t offset, const Bytes& data) {
  // Zeroed first, so the fields not set below are 0 and the name ends in a NUL.
  Bytes message(kMessageHeadSize + data.size(), 0);
  PutWord(&message[kMsgCommandOffset], kCommandWriteBlock);
  // The count is a 16-bit field, so one block can carry at most 65,535 bytes.
  PutWord(&message[kMsgCountOffset], uint16_t(data.size()));
  PutLong(&message[kMsgPositionOffset], offset);
  // The file is named the DOS way, with a backslash between directory and name, although the
  // directory itself is a path of this machine.
  const std::string field = mailbox + "\\" + name;
  // At most one byte less than the field is copied, which leaves room for the NUL; a longer name
  // would be cut.
  std::memcpy(&message[kMsgNameOffset], field.data(), std::min(field.size(), kMsgNameSize - 1));
  PutWord(&message[kMsgFlagsOffset], kOpenFlags);
  PutWord(&message[kMsgPermissionOffset], kPermission);
  std::copy(data.begin(), data.end(), message.begin() + kMessageHeadSize);
  return message;
}

// A station with a hook, and the test as its peer, writing mail into it the
// way the file service is used.
class HookedStation {
 public:
  // Starts without a key file, so the plain datagrams of Write are accepted. The sender is the
  // name of the daemon's only peer and has to keep to the rule for station names.
  HookedStation(const std::string& sender, const std::string& hook, const std::string& mailbox_name = "mailbox")
      : sender_(sender) {
    mailbox_ = dir_ / mailbox_name;
    // The daemon refuses a mailbox that is not a directory, so it is made before the daemon
    // starts.
    fs::create_directory(mailbox_);
    daemon_ = std::make_unique<StationDaemon>(
        TQNETD_BINARY, "PC01", FreeUdpPort(),
        std::vector<std::string>{"--peer", peer_.PeerSetting(sender), "--mailbox", mailbox_, "--on-mail", hook});
  }
  bool Ready() { return daemon_->WaitReady(); }
  // The status of the service's answer (-1: none).
  int Write(const std::string& name, uint32_t offset, const Bytes& data) {
    peer_.SendTo(daemon_->port(), PlainDatagram(sender_, "PC01", "fserv", "file", WriteBlock(mailbox_, name, offset, data)));
    const Bytes got = peer_.Receive();
    tqnet::Packet reply;
    // When no reply comes, the bytes are empty and do not decode. The length is checked before the
    // status is read, so a short reply also gives -1 and is not read past its end.
    if (!tqnet::DecodeDatagram(got.data(), got.size(), reply) || reply.length < kMessageHeadSize) return -1;
    return int16_t(GetWord(reply.message + kMsgStatusOffset));
  }
  // Only names that start with "MLBOXFIL." count, so other files in the directory do not show up
  // as mail. They are sorted because a directory is listed in no fixed order.
  std::vector<std::string> Mails() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(mailbox_)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("MLBOXFIL.", 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  StationDaemon& daemon() { return *daemon_; }
  const std::string& mailbox() const { return mailbox_; }
  const ScratchDir& dir() const { return dir_; }

 private:
  // The directory is declared first and so removed last, after the daemon that works in it has
  // ended.
  ScratchDir dir_;
  std::string sender_, mailbox_;
  TestPeer peer_;
  std::unique_ptr<StationDaemon> daemon_;
};

// A hook that records its arguments, one file per call, NUL after each.
std::string RecordingHook(const ScratchDir& dir) {
  // The script's first argument is the directory for the records, given in the hook command; after
  // the shift only what the daemon added is left. Each call is written to a file ".call.XXXXXX"
  // and then renamed to "call.XXXXXX", so a reader that looks for "call." never sees one half
  // written. NUL ends each argument because it is the one byte that no argument can hold, whatever
  // blanks or quotes are in it.
  const std::string script = dir / "record.sh";
  std::ofstream(script) << "#!/bin/sh\n"
                           "out=$1; shift\n"
                           "tmp=$(mktemp \"$out/.call.XXXXXX\")\n"
                           "printf '%s\\0' \"$@\" > \"$tmp\"\n"
                           "mv \"$tmp\" \"$out/call.${tmp##*.}\"\n";
  chmod(script.c_str(), 0700);
  fs::create_directory(dir / "calls");
  return script;
}

// The recorded calls, each as its arguments.
std::vector<std::vector<std::string>> Calls(const ScratchDir& dir) {
  std::vector<std::vector<std::string>> calls;
  for (const auto& e : fs::directory_iterator(dir / "calls")) {
    if (e.path().filename().string().rfind("call.", 0) != 0) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::vector<std::string> args;
    // Each argument ends in a NUL, so the last one is followed by nothing and makes no extra empty
    // word; an argument that is itself empty is kept.
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    calls.push_back(args);
  }
  return calls;
}

// The same size and seed give the same bytes again, which the tests of repeated blocks rely on.
// Seed 1 gives 1, 8, 15 and so on, modulo 256.
Bytes Pattern(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

TEST(MailHook, RunsOncePerPublishedMailNotForStagedBlocksOrRepeats) {
  ScratchDir hooks;
  // The daemon puts the mail's path and the sender after these two words, so the script is called
  // as: record.sh CALLS MAIL STATION
  HookedStation station("PC02", RecordingHook(hooks) + " " + (hooks / "calls"));
  ASSERT_TRUE(station.Ready()) << station.daemon().Log();

  // A full block may have more behind it, so the mail stays staged. A shorter block is the last:
  // the 10 bytes after it publish the first mail, and the 300 bytes of the second do so on their
  // own.
  ASSERT_EQ(station.Write("MLBOXFIL.000", 0, Pattern(kBlockSize, 1)), 0);  // staged only
  ASSERT_EQ(station.Write("MLBOXFIL.000", 0, Pattern(kBlockSize, 1)), 0);  // a repeat of it
  EXPECT_EQ(station.daemon().Log().find("new-mail hook"), std::string::npos) << station.daemon().Log();
  ASSERT_EQ(station.Write("MLBOXFIL.000", kBlockSize, Pattern(10, 2)), 0);  // published
  // The sender may not have seen the answer and repeat the block. It must succeed again, but
  // without a second run of the hook.
  ASSERT_EQ(station.Write("MLBOXFIL.000", kBlockSize, Pattern(10, 2)), 0);  // the final block again
  ASSERT_EQ(station.Write("MLBOXFIL.001", 0, Pattern(300, 3)), 0);          // a second mail
  ASSERT_EQ(station.Mails(), (std::vector<std::string>{"MLBOXFIL.000", "MLBOXFIL.001"}));

  // Hooks run beside the file service, so a mail is answered before its hook is done. After two
  // exits the script has renamed both of its records and they can be read.
  ASSERT_TRUE(WaitFor([&] { return Count(station.daemon().Log(), "exited with status 0") == 2; }))
      << station.daemon().Log();
  EXPECT_EQ(Count(station.daemon().Log(), "new-mail hook started"), 2u) << station.daemon().Log();
  auto calls = Calls(hooks);
  // The records have random names and come in any order; sorted by their arguments they can be
  // compared.
  std::sort(calls.begin(), calls.end());
  // The hook is given the mailbox's resolved path, which differs from the one used here when a
  // directory on the way is a symbolic link.
  const std::string mailbox = fs::canonical(station.mailbox()).string();
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{mailbox + "/MLBOXFIL.000", "PC02"},
                                                           {mailbox + "/MLBOXFIL.001", "PC02"}}));
}

TEST(MailHook, HostileStationAndMailboxNamesReachItOnlyAsPlainArguments) {
  // Both names are full of what a shell would act on. The station's also begins with a dash, and
  // the mailbox's holds a command that would leave a file named P.
  ScratchDir hooks;
  const std::string station_name = "-';$(x)\"";  // 8 characters, as machine names are
  const std::string mailbox_name = "m $(touch P);'x\"";
  // The directory of the records is put in double quotes, which the splitter takes off again.
  HookedStation station(station_name, RecordingHook(hooks) + " \"" + (hooks / "calls") + "\"", mailbox_name);
  ASSERT_TRUE(station.Ready()) << station.daemon().Log();
  ASSERT_EQ(station.Write("MLBOXFIL.000", 0, Pattern(100, 4)), 0) << station.daemon().Log();
  ASSERT_TRUE(WaitFor([&] { return Calls(hooks).size() == 1; })) << station.daemon().Log();
  const std::string mailbox = fs::canonical(station.mailbox()).string();
  EXPECT_EQ(Calls(hooks)[0], (std::vector<std::string>{mailbox + "/MLBOXFIL.000", station_name}));
  // If a shell had run the command in the mailbox's name, P would lie in its working directory;
  // the test looks in its own and in the station's.
  EXPECT_FALSE(fs::exists("P"));
  EXPECT_FALSE(fs::exists(station.dir() / "P"));
}

// Hooks that hang: four run at once, and the mails published meanwhile get
// none, each said in the log.
TEST(MailHook, AtMostFourRunAtOnce) {
  ScratchDir hooks;
  const std::string script = hooks / "hang.sh";
  std::ofstream(script) << "#!/bin/sh\n"
                           ": > \"$1/started.$$\"\n"
                           "exec sleep 30\n";
  chmod(script.c_str(), 0700);
  HookedStation station("PC02", script + " " + hooks.path());
  ASSERT_TRUE(station.Ready()) << station.daemon().Log();
  // The hanging hooks go with their process groups, however the test ends.
  struct KillHooks {
    HookedStation& station;
    ~KillHooks() {
      const std::string log = station.daemon().Log();
      for (size_t at = log.find("(process "); at != std::string::npos; at = log.find("(process ", at + 1)) {
        const pid_t pid = pid_t(std::atol(log.c_str() + at + 9));
        if (pid > 1) kill(-pid, SIGKILL);
      }
    }
  } kill_hooks{station};
  auto started = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(hooks.path())) {
      if (e.path().filename().string().rfind("started.", 0) == 0) ++n;
    }
    return n;
  };
  for (size_t i = 0; i < 6; ++i) {
    const std::string name = "MLBOXFIL.00" + std::to_string(i);
    ASSERT_EQ(station.Write(name, 0, Pattern(200, uint8_t(i))), 0) << station.daemon().Log();
    // The first four are under way before the next mail comes.
    if (i < 4) {
      ASSERT_TRUE(WaitFor([&] { return started() == i + 1; })) << station.daemon().Log();
    }
  }
  ASSERT_TRUE(WaitFor([&] { return Count(station.daemon().Log(), "new-mail hook skipped") == 2; }))
      << station.daemon().Log();
  const std::string log = station.daemon().Log();
  EXPECT_EQ(Count(log, "new-mail hook started"), 4u) << log;
  EXPECT_EQ(Count(log, "4 hooks still run"), 2u) << log;
  EXPECT_EQ(started(), 4u);
}

struct TroubledHook {
  const char* name;
  const char* command;  // after /bin/sh -c
  const char* logged;
};
// GoogleTest finds this by the type of its argument and prints the row's name with it; without it
// a failure would show the bytes of the struct.
void PrintTo(const TroubledHook& c, std::ostream* os) { *os << c.name; }

class TroubledHooks : public ::testing::TestWithParam<TroubledHook> {};

// More mails than hooks may run at once: every upload is answered and
// published whatever the hooks do.
TEST_P(TroubledHooks, DelayNoUpload) {
  const TroubledHook& c = GetParam();
  // The double quotes make the row's command one word for the splitter, so it must not hold any
  // itself. The mail and the station follow as $0 and $1 of the shell, and neither command uses
  // them.
  HookedStation station("PC02", std::string("/bin/sh -c \"") + c.command + "\"");
  ASSERT_TRUE(station.Ready()) << station.daemon().Log();
  for (int i = 0; i < 6; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "MLBOXFIL.%03d", i);
    // With hooks that sleep for 30 seconds, an answer that waited for one would not come in time
    // and this would fail at the first mail.
    ASSERT_EQ(station.Write(name, 0, Pattern(200, uint8_t(i))), 0) << station.daemon().Log();
  }
  EXPECT_EQ(station.Mails().size(), 6u);
  // A hook over the limit is skipped and not queued, while its mail stays published. The failing
  // hooks leave their exit status in the log.
  EXPECT_TRUE(station.daemon().WaitForLog(c.logged)) << station.daemon().Log();
  // The hooks that hang go with their process groups.
  const std::string log = station.daemon().Log();
  for (size_t at = log.find("(process "); at != std::string::npos; at = log.find("(process ", at + 1)) {
    // 9 is the length of "(process ", so this points at the first digit, and atol stops at
    // whatever follows the number.
    const pid_t pid = pid_t(std::atol(log.c_str() + at + 9));
    // A negative number sends the signal to a whole group, so the sleep that a shell started goes
    // too. 0 and 1 must be kept out: -0 would be the test's own group and -1 each process it may
    // signal. For a hook that has ended the call just fails.
    if (pid > 1) kill(-pid, SIGKILL);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TroubledHooks,
    ::testing::Values(TroubledHook{"Hangs", "sleep 30", "new-mail hook skipped"},
                      TroubledHook{"Fails", "exit 3", "exited with status 3"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tq

#endif
