// The station daemon against other hosts, other local users and hostile
// requests, as it runs: datagrams sealed with the LAN key, strangers and
// replays dropped and counted, the key file's rules, the device kept to its
// user, and the file service kept to its mailbox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/posix_lan_device.h"
#include "wire/device_frames.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_console.h"
#include "tests/support/packet_catcher.h"
#include "tests/support/station_daemon.h"
#include "tests/tqnetd/station_program.h"
#include "tests/tqnetd/test_peer.h"
#include "tests/support/whole_files.h"
#include "wire/seal/datagram_seal.h"
#include "wire/file_service_message.h"
#include "wire/replay_check.h"
#include "wire/replay_window.h"
#include "tqnetd/operator/drop_counts.h"
#include "tqnetd/file_service/file_service.h"
#include "tqnetd/lan_key_file.h"
#include "transfer/packets.h"
#include "transfer/remote_listing.h"
#include "transfer/upload.h"
#include "wire/mail_name.h"

#ifdef TQNETD_BINARY

namespace tq {
namespace {

namespace fs = std::filesystem;
using tqnet::DatagramSeal;
using tqnet::LanKey;
using testing::Catcher;
using testing::Finished;
using testing::FreeUdpPort;
using testing::Program;
using testing::PlainDatagram;
using testing::RunToEnd;
using testing::ScratchDir;
using testing::Sealed;
using testing::SealingPeer;
using testing::StationDaemon;
using testing::TestPeer;
using Bytes = std::vector<uint8_t>;

// Test keys, as a key file holds them.
const std::string kKey = "6d1f0c9a4b2e87d35f60a1c4e9b2d7f08a3c5e1b7d9f2a4c6e8b0d2f4a6c8e0b";
const std::string kOtherKey = "0b1d3f5a7c9e2b4d6f8a0c2e4b6d8f1a3c5e7b9d0f2a4c6e8b1d3f5a7c9e2b4d";

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Whether a text shows the key, or a good part of it, in either case.
bool ShowsKey(const std::string& text, const std::string& digits) {
  for (const std::string& form : {digits, Upper(digits)}) {
    for (size_t at = 0; at + 16 <= form.size(); at += 16) {
      if (text.find(form.substr(at, 16)) != std::string::npos) return true;
    }
  }
  return false;
}

std::string WriteKeyFile(const ScratchDir& dir, const std::string& name, const std::string& digits,
                         mode_t mode = 0600) {
  std::string path = dir / name;
  std::ofstream(path) << digits << "\n";
  chmod(path.c_str(), mode);
  return path;
}

void ParseKey(LanKey& key, const std::string& digits) {
  ASSERT_TRUE(key.Parse(digits.data(), digits.size()));
}

// The line the daemon wrote when it stopped.
std::string StopLine(const std::string& log) {
  size_t at = log.find("stopping on signal");
  if (at == std::string::npos) return "";
  return log.substr(at, log.find('\n', at) - at);
}

std::string DirectoryOf(const std::string& path) { return fs::path(path).parent_path().string(); }

// ---- Sealed datagrams between a station and the test posing as PC02 ----------

class KeyedStation : public ::testing::Test {
 public:  // the table's senders act through it
  void SetUp() override {
    Catcher<0>::Clear();
    ParseKey(key, kKey);
    ParseKey(other_key, kOtherKey);
    pc02 = std::make_unique<SealingPeer>(peer, key, "PC02", "PC01");
    port = FreeUdpPort();
    args = {"--peer", peer.PeerSetting("PC02"), "--peer", third.PeerSetting("PC03"), "--key-file",
            WriteKeyFile(keys, "lan.key", kKey)};
    StartStation();
  }
  // The daemon on the port (again), PC02 told its epoch, the program's
  // socket "mail" registered.
  void StartStation() {
    daemon = std::make_unique<StationDaemon>(TQNETD_BINARY, "PC01", port, args);
    ASSERT_TRUE(daemon->WaitReady()) << daemon->Log();
    ASSERT_TRUE(pc02->LearnEpoch(daemon->port())) << daemon->Log();
    program = std::make_unique<Program>(*daemon);
    ASSERT_EQ(program->Use(), 0);
    ASSERT_EQ(program->Register("mail", Catcher<0>::Address()), 0);
  }
  void TearDown() override {
    program.reset();
    daemon.reset();
  }
  Bytes ToMail(const std::string& text, const std::string& from = "PC02") {
    return PlainDatagram(from, "PC01", "mail", "file", text);
  }
  void Send(const Bytes& datagram) { peer.SendTo(daemon->port(), datagram); }
  // The program's session socket and the epoch of its own that it seals
  // with, as its first packet sent from there shows them (the one before
  // goes through the daemon, which learns PC02's epoch).
  void LearnSession(Program& p, int& port_out, uint64_t& epoch_out) {
    tqnet::Packet packet;
    tqnet::SealFields fields;
    Bytes d;
    ASSERT_EQ(p.Send("PC02", "fserv", "file", "request"), 0);
    ASSERT_TRUE(pc02->Receive(daemon->port(), packet, fields, d)) << daemon->Log();
    ASSERT_EQ(p.Send("PC02", "fserv", "file", "again"), 0);
    ASSERT_TRUE(pc02->Receive(daemon->port(), packet, fields, d)) << daemon->Log();
    port_out = peer.last_from_port();
    epoch_out = fields.from_epoch;
    ASSERT_NE(port_out, daemon->port());
  }
  // Sealed by PC02 for the session socket, as from from_port (PC02's
  // listen port when 0).
  Bytes ToSession(const Bytes& plain, int from_port = 0) const {
    return Sealed(pc02->seal(), plain, session_epoch, pc02->epoch(), 0, session_port,
                  from_port != 0 ? from_port : peer.port());
  }

  ScratchDir keys;
  LanKey key, other_key;
  TestPeer peer, third{0x7f000003};  // PC02 on 127.0.0.1, PC03 on a host of its own
  std::unique_ptr<SealingPeer> pc02;  // the test as PC02
  int port = 0;
  std::vector<std::string> args;
  std::unique_ptr<StationDaemon> daemon;
  std::unique_ptr<Program> program;
  int session_port = 0;
  uint64_t session_epoch = 0;
};

TEST_F(KeyedStation, ASealedDatagramFromThePeerIsDelivered) {
  Send(pc02->Seal(ToMail("sealed mail")));
  ASSERT_TRUE(Catcher<0>::WaitCount(1)) << daemon->Log();
  EXPECT_EQ(Catcher<0>::At(0).Text(), "sealed mail");
  EXPECT_EQ(Catcher<0>::At(0).Machine(), "PC02");
}

TEST_F(KeyedStation, WhatTheStationSendsIsSealed) {
  // PC01 does not know PC02's epoch yet: it asks first, and sends the packet
  // once PC02 has answered.
  ASSERT_EQ(program->Send("PC02", "fserv", "file", "request"), 0);
  Bytes first = peer.Receive();
  ASSERT_EQ(first.size(), tqnet::kDatagramHeadSize + 8 + tqnet::kSealSize);
  EXPECT_EQ(first[4], tqnet::kSealedDatagramVersion);
  tqnet::Packet packet;
  tqnet::SealFields fields;
  ASSERT_TRUE(pc02->Open(first, packet, fields));
  EXPECT_EQ(packet.kind, tqnet::kEpochRequest);
  EXPECT_EQ(fields.to_epoch, 0u) << "a request carries no epoch of the asked";
  EXPECT_EQ(fields.from_epoch, pc02->station_epoch());
  const uint64_t request_counter = fields.counter;
  peer.SendTo(daemon->port(), pc02->SealAs(testing::EpochDatagram(tqnet::kEpochReply, "PC02", "PC01",
                                                                   GetQuad(packet.message)),
                                          0, pc02->epoch()));
  Bytes d;
  ASSERT_TRUE(pc02->Receive(daemon->port(), packet, fields, d)) << daemon->Log();
  EXPECT_EQ(packet.source_station, "PC01");
  EXPECT_EQ(packet.destination_socket, "fserv");
  EXPECT_EQ(std::string(packet.message, packet.message + packet.length), "request");
  EXPECT_EQ(fields.to_epoch, pc02->epoch()) << "sealed with the epoch PC02 gave";
  EXPECT_EQ(fields.from_epoch, pc02->station_epoch());
  EXPECT_GT(fields.counter, request_counter);

  // The next goes out at once, with the higher counter.
  ASSERT_EQ(program->Send("PC02", "fserv", "file", "again"), 0);
  const uint64_t counter = fields.counter;
  ASSERT_TRUE(pc02->Receive(daemon->port(), packet, fields, d)) << daemon->Log();
  EXPECT_EQ(std::string(packet.message, packet.message + packet.length), "again");
  EXPECT_GT(fields.counter, counter);
}

// A packet held for an epoch that never comes: the station's ticks ask
// again while it waits, and after a second it is dropped, and the log says
// so.  Nothing but the requests goes out.
TEST_F(KeyedStation, APacketHeldForAnEpochThatNeverComesIsAskedForAgainAndDroppedAfterASecond) {
  ASSERT_EQ(program->Send("PC02", "fserv", "file", "request"), 0);
  int requests = 0;
  for (Bytes d = peer.Receive(1500); !d.empty(); d = peer.Receive(1500)) {
    tqnet::Packet packet;
    tqnet::SealFields fields;
    ASSERT_TRUE(pc02->Open(d, packet, fields));
    ASSERT_EQ(packet.kind, tqnet::kEpochRequest) << daemon->Log();
    ++requests;
  }
  // Asked again at most every 0.2 s over the second it is held.
  EXPECT_GE(requests, 2) << daemon->Log();
  EXPECT_LE(requests, 6) << daemon->Log();
  EXPECT_NE(daemon->Log().find("1 datagrams for PC02 dropped: no epoch reply within a second"), std::string::npos)
      << daemon->Log();
}

// Counters within the window may come in any order: each is taken once.
TEST_F(KeyedStation, ReorderedCountersWithinTheWindowAreEachTakenOnce) {
  const uint64_t base = testing::RealTimeUs();
  std::vector<Bytes> sealed;
  for (int i = 0; i < 5; ++i) {
    // 1600 apart at most: all inside the window of 2048 below the highest.
    sealed.push_back(pc02->SealAs(ToMail("m" + std::to_string(i)), pc02->station_epoch(), pc02->epoch(),
                                  base + uint64_t(i) * 400));
  }
  for (int i : {4, 1, 3, 0, 2}) Send(sealed[size_t(i)]);
  ASSERT_TRUE(Catcher<0>::WaitCount(5)) << daemon->Log();
  for (int i : {2, 0, 4, 3, 1}) Send(sealed[size_t(i)]);
  ASSERT_TRUE(daemon->WaitForLog("(5 of this kind")) << daemon->Log();
  std::vector<std::string> texts;
  for (size_t i = 0; i < Catcher<0>::Count(); ++i) texts.push_back(Catcher<0>::At(i).Text());
  EXPECT_EQ(texts, (std::vector<std::string>{"m4", "m1", "m3", "m0", "m2"}));
  ASSERT_EQ(daemon->Stop(), 0);
  EXPECT_NE(StopLine(daemon->Log()).find("(5 dropped: 5 replayed)"),
            std::string::npos)
      << daemon->Log();
}

// What a relay recorded before the station restarted (a mail since deleted,
// a mail taken already) is not taken by its next start: that start has
// epochs of its own.
TEST_F(KeyedStation, DatagramsRecordedBeforeARestartAreNotTakenAfterIt) {
  const Bytes recorded = pc02->Seal(ToMail("before"));
  Send(recorded);
  ASSERT_TRUE(Catcher<0>::WaitCount(1)) << daemon->Log();
  const uint64_t epoch_before = pc02->station_epoch();
  program.reset();
  ASSERT_EQ(daemon->Stop(), 0);
  StartStation();  // PC02 asks the new start for its epoch
  if (HasFatalFailure()) return;
  EXPECT_NE(pc02->station_epoch(), epoch_before);
  Send(recorded);
  ASSERT_TRUE(daemon->WaitForLog("stale datagram")) << daemon->Log();
  Send(pc02->Seal(ToMail("after")));
  ASSERT_TRUE(Catcher<0>::WaitCount(2)) << daemon->Log();
  EXPECT_EQ(Catcher<0>::At(1).Text(), "after");
  EXPECT_EQ(Catcher<0>::Count(), 2u);
}

// A datagram that a relay held back for longer than the bound is not taken,
// whatever the clocks of the stations say.
TEST_F(KeyedStation, ADatagramHeldBackLongerThanTheBoundIsNotTaken) {
  const Bytes held = pc02->Seal(ToMail("held back"));
  std::this_thread::sleep_for(std::chrono::microseconds(tqnet::kMaxDatagramAgeUs) + std::chrono::milliseconds(300));
  Send(held);
  ASSERT_TRUE(daemon->WaitForLog("stale datagram")) << daemon->Log();
  ASSERT_TRUE(pc02->LearnEpoch(daemon->port())) << daemon->Log();
  Send(pc02->Seal(ToMail("fresh")));
  ASSERT_TRUE(Catcher<0>::WaitCount(1)) << daemon->Log();
  EXPECT_EQ(Catcher<0>::At(0).Text(), "fresh");
  EXPECT_EQ(Catcher<0>::Count(), 1u);
}

// ---- The session socket (a LAN key) -------------------------------------

// With a key the program's packets for a peer leave from a socket of its
// session, not from the station's listen port, and the daemon sees none.
TEST_F(KeyedStation, TheProgramSendsFromItsSessionSocket) {
  ASSERT_TRUE(program->device().SessionSealed());
  // The first packet goes through the daemon, which asks PC02's epoch.
  ASSERT_EQ(program->Send("PC02", "mail", "file", "first"), 0);
  tqnet::Packet packet;
  tqnet::SealFields fields;
  Bytes d;
  ASSERT_TRUE(pc02->Receive(daemon->port(), packet, fields, d)) << daemon->Log();
  EXPECT_EQ(peer.last_from_port(), daemon->port());
  // Once the epoch is known the program seals and sends itself.
  ASSERT_EQ(program->Send("PC02", "mail", "file", "direct"), 0);
  ASSERT_TRUE(pc02->Receive(daemon->port(), packet, fields, d)) << daemon->Log();
  EXPECT_EQ(std::string(packet.message, packet.message + packet.length), "direct");
  EXPECT_EQ(fields.to_epoch, pc02->epoch());
  EXPECT_NE(fields.from_epoch, pc02->station_epoch()) << "a session seals with an epoch of its own";
  EXPECT_NE(fields.from_epoch, 0u);
  EXPECT_NE(peer.last_from_port(), daemon->port());
  EXPECT_GT(peer.last_from_port(), 0);
  EXPECT_EQ(fields.from_port, peer.last_from_port()) << "the seal names the port it leaves from";
  EXPECT_EQ(fields.to_port, peer.port()) << "and the port it is for";
  EXPECT_NE(daemon->Log().find("its own socket on port " + std::to_string(peer.last_from_port())),
            std::string::npos)
      << daemon->Log();
}

// Mappings of a process left out of its core dumps (the key's pages).
int PagesLeftOutOfDumps(const std::string& pid) {
  std::ifstream smaps("/proc/" + pid + "/smaps");
  int count = 0;
  for (std::string line; std::getline(smaps, line);) {
    if (line.rfind("VmFlags:", 0) == 0 && (line + " ").find(" dd ") != std::string::npos) ++count;
  }
  return count;
}

// The key and the MAC states made of it stay out of core dumps: the
// daemon's, and a session's while it lasts.
TEST_F(KeyedStation, TheKeyIsKeptInPagesLeftOutOfCoreDumps) {
  EXPECT_GE(PagesLeftOutOfDumps(std::to_string(daemon->pid())), 1) << "the daemon's";
  const int with_session = PagesLeftOutOfDumps("self");
  EXPECT_GE(with_session, 1) << "the program's session";
  program.reset();
  EXPECT_EQ(PagesLeftOutOfDumps("self"), with_session - 1) << "given back with the session";
}

// An epoch request recorded and sent again is not answered again: it
// would use up the answers the real PC02 gets.
TEST_F(KeyedStation, ARecordedEpochRequestIsAnsweredOnce) {
  const uint64_t nonce = 0x7265636f72646564ull;
  const Bytes request =
      pc02->SealAs(testing::EpochDatagram(tqnet::kEpochRequest, "PC02", "PC01", nonce), 0, pc02->epoch());
  Send(request);
  Bytes reply = peer.Receive();
  tqnet::Packet packet;
  tqnet::SealFields fields;
  ASSERT_TRUE(pc02->Open(reply, packet, fields)) << daemon->Log();
  ASSERT_EQ(packet.kind, tqnet::kEpochReply);
  EXPECT_EQ(GetQuad(packet.message), nonce);
  Send(request);
  ASSERT_TRUE(daemon->WaitForLog("replayed epoch datagram")) << daemon->Log();
  EXPECT_TRUE(peer.Receive(300).empty()) << "answered once";
}

// Notices (for stale datagrams) and replies (to requests) are budgeted
// apart: a burst of stale datagrams does not keep PC02 from learning the
// epoch.
TEST_F(KeyedStation, NoticesDoNotUseUpTheRepliesToEpochRequests) {
  for (int i = 0; i < 30; ++i) Send(pc02->SealAs(ToMail("stale"), pc02->station_epoch() ^ 1, pc02->epoch()));
  const uint64_t nonce = 0x6166746572000000ull;
  Send(pc02->SealAs(testing::EpochDatagram(tqnet::kEpochRequest, "PC02", "PC01", nonce), 0, pc02->epoch()));
  int notices = 0;
  bool answered = false;
  for (Bytes got = peer.Receive(2000); !got.empty() && !answered; got = peer.Receive(2000)) {
    tqnet::Packet packet;
    tqnet::SealFields fields;
    ASSERT_TRUE(pc02->Open(got, packet, fields));
    if (packet.kind == tqnet::kEpochNotice) ++notices;
    answered = packet.kind == tqnet::kEpochReply && GetQuad(packet.message) == nonce;
  }
  EXPECT_TRUE(answered) << notices << " notices\n" << daemon->Log();
  EXPECT_GE(notices, 1);
  EXPECT_LE(notices, 40) << "twenty a second";
}

// A session keeps its own bound on a datagram's age: with the daemon
// stopped (its epochs no longer rotating), a reply sealed for the session's
// epoch more than the bound ago is not taken; a fresh one is.
TEST_F(KeyedStation, ASessionBoundsADatagramsAgeWhileItsDaemonStands) {
  LearnSession(*program, session_port, session_epoch);
  if (HasFatalFailure()) return;
  const Bytes held = ToSession(ToMail("held back"));
  ASSERT_EQ(kill(daemon->pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::microseconds(tqnet::kMaxDatagramAgeUs) + std::chrono::milliseconds(300));
  peer.SendTo(session_port, held);
  const bool dropped =
      testing::WaitPumping([&] { return program->device().SessionDrops(tqnet::DropKind::kStale) == 1; });
  // The program's next packet tells PC02 the session's new epoch.
  tqnet::Packet packet;
  tqnet::SealFields fields;
  Bytes d;
  ASSERT_EQ(program->Send("PC02", "fserv", "file", "later"), 0);
  const bool sent = pc02->Receive(daemon->port(), packet, fields, d);
  kill(daemon->pid(), SIGCONT);
  ASSERT_TRUE(dropped) << "taken: " << Catcher<0>::Count();
  ASSERT_TRUE(sent);
  EXPECT_NE(fields.from_epoch, session_epoch) << "the session drew a new epoch";
  session_epoch = fields.from_epoch;
  peer.SendTo(session_port, ToSession(ToMail("fresh")));
  ASSERT_TRUE(Catcher<0>::WaitCount(1));
  EXPECT_EQ(Catcher<0>::At(0).Text(), "fresh");
}

// A file service request for the first batch of the mailbox's listing.
Bytes ListingRequest(const std::string& mailbox) {
  Bytes request(tq::kMessageHeadSize, 0);
  PutWord(&request[tq::kMsgCommandOffset], tq::kCommandListDirectory);
  PutWord(&request[tq::kMsgCountOffset], tq::kListBatchEntries);
  const std::string pattern = mailbox + "/MLBOXFIL.*";
  std::memcpy(&request[tq::kMsgNameOffset], pattern.data(), pattern.size());
  PutWord(&request[tq::kMsgFlagsOffset], tq::kListAttributeMask);
  return request;
}

// A sealed request from another port of a peer's host is the peer's, and
// the file service answers that very port.
TEST_F(KeyedStation, ASealedRequestFromAnotherPortOfAPeersHostIsAnsweredThere) {
  TestPeer other_port;  // 127.0.0.1, as PC02 and PC03
  Bytes request = ListingRequest(daemon->mailbox());
  const uint64_t asker_epoch = 0x61736b6572000000ull;  // the asking program's own
  const Bytes sealed = Sealed(pc02->seal(), PlainDatagram("PC02", "PC01", "fserv", "file", request),
                              pc02->station_epoch(), asker_epoch, 0, daemon->port(), other_port.port());
  // Its source port changed on the way (the seal says PC02's listen port):
  // dropped, and answered nowhere.
  Bytes moved = Sealed(pc02->seal(), PlainDatagram("PC02", "PC01", "fserv", "file", request),
                       pc02->station_epoch(), asker_epoch, 0, daemon->port(), peer.port());
  other_port.SendTo(daemon->port(), moved);
  ASSERT_TRUE(daemon->WaitForLog("sealed at another port than it came from")) << daemon->Log();
  EXPECT_TRUE(other_port.Receive(200).empty());
  EXPECT_TRUE(peer.Receive(200).empty());

  other_port.SendTo(daemon->port(), sealed);
  Bytes reply = other_port.Receive();
  ASSERT_FALSE(reply.empty()) << daemon->Log();
  tqnet::Packet packet;
  tqnet::SealFields fields;
  ASSERT_TRUE(pc02->Open(reply, packet, fields));
  EXPECT_EQ(fields.to_epoch, asker_epoch) << "sealed for the asker's own epoch";
  EXPECT_EQ(fields.to_port, other_port.port());
  EXPECT_EQ(fields.from_port, daemon->port());
  EXPECT_EQ(packet.destination_station, "PC02");
  EXPECT_EQ(packet.destination_socket, "file");
  EXPECT_EQ(packet.source_socket, "fserv");
  EXPECT_TRUE(peer.Receive(200).empty()) << "nothing goes to PC02's listen port";
}

// A program's socket that asks again as soon as each answer comes keeps
// the daemon busy without pause; meanwhile it still serves its device
// clients and an operator's status query, and SIGTERM stops it.
TEST_F(KeyedStation, ADaemonKeptBusyByAProgramsSocketStillServesEverythingAndStops) {
  TestPeer asker;  // a program's socket on PC02's host
  Bytes request = ListingRequest(daemon->mailbox());
  const Bytes plain = PlainDatagram("PC02", "PC01", "fserv", "file", request);
  const uint64_t asker_epoch = 0x61736b6572000002ull;
  std::atomic<bool> stop{false};
  std::atomic<int> answers{0};
  std::thread asking([&] {
    while (!stop.load()) {
      asker.SendTo(daemon->port(), Sealed(pc02->seal(), plain, pc02->station_epoch(), asker_epoch, 0, daemon->port(),
                                          asker.port()));
      if (!asker.Receive(200).empty()) answers.fetch_add(1);
    }
  });
  EXPECT_TRUE(testing::WaitFor([&] { return answers.load() >= 20; }, 5)) << daemon->Log();
  const Finished status = RunToEnd(TQNETD_BINARY, {"status", "--device", daemon->device()});
  EXPECT_EQ(status.exit_status, 0) << status.output;
  ASSERT_EQ(program->Send("PC01", "mail", "file", "through the daemon"), 0);
  EXPECT_TRUE(testing::WaitFor([&] {
    program->device().WaitForEvent();
    return Catcher<0>::Count() == 1;
  }, 5)) << daemon->Log();
  const int before = answers.load();
  EXPECT_TRUE(testing::WaitFor([&] { return answers.load() >= before + 20; }, 5)) << "still answering";
  program.reset();
  EXPECT_EQ(daemon->Stop(), 0) << daemon->Log();
  stop.store(true);
  asking.join();
}

// A reply to a program's socket is sealed for the epoch the request carried:
// it goes out at once, to that socket, even while PC01 knows no epoch of
// PC02's daemon; no epoch request goes to the program's socket and nothing
// is held for PC02's daemon.  (The request arrives behind a later datagram
// of PC02, so it is not PC02's newest.)
TEST_F(KeyedStation, AReplyToAProgramsSocketIsNeitherHeldNorPrecededByAnEpochRequest) {
  TestPeer other_port;
  const uint64_t now = testing::RealTimeUs();
  Send(pc02->SealAs(ToMail("later"), pc02->station_epoch(), 0, now + 1000));  // no epoch of PC02 in it
  ASSERT_TRUE(Catcher<0>::WaitCount(1)) << daemon->Log();
  Bytes request = ListingRequest(daemon->mailbox());
  const uint64_t asker_epoch = 0x61736b6572000001ull;
  other_port.SendTo(daemon->port(), Sealed(pc02->seal(), PlainDatagram("PC02", "PC01", "fserv", "file", request),
                                           pc02->station_epoch(), asker_epoch, now, daemon->port(),
                                           other_port.port()));
  Bytes first = other_port.Receive(3000);
  tqnet::Packet packet;
  tqnet::SealFields fields;
  ASSERT_TRUE(pc02->Open(first, packet, fields)) << daemon->Log();
  EXPECT_EQ(packet.kind, tqnet::kPacketDatagram) << "kind " << int(packet.kind);
  EXPECT_EQ(packet.destination_socket, "file");
  EXPECT_EQ(fields.to_epoch, asker_epoch);
  EXPECT_TRUE(other_port.Receive(300).empty()) << "one datagram to the program's socket";
  EXPECT_TRUE(peer.Receive(300).empty()) << "nothing to PC02's daemon";
}

// ---- One table of drops, for both kinds of socket ------------------------

// A receiving socket of the station as the table's cases seal for it: the
// daemon's listening socket, or the program's session socket.
struct Receiving {
  int port = 0;
  uint64_t epoch = 0;  // the receiver's own, as PC02 seals for it
};

// Where a case's datagrams come from.
enum class From {
  kPeer,       // PC02's listen socket (127.0.0.1)
  kPeerHost,   // another port of PC02's host: a program's socket there
  kThirdHost,  // another port of PC03's host (127.0.0.3)
  kStranger,   // a host that is no peer's (127.0.0.2)
};

// What either socket must drop, and count under one kind; a good datagram
// after it still arrives.  `make` gives the datagrams to send, in order,
// for the socket `to` (the other socket of the station: `other`), as from
// the port `from_port`: all but the last are good ones and arrive.
struct DropCase {
  const char* name;
  From from;
  std::function<std::vector<Bytes>(KeyedStation&, const Receiving& to, const Receiving& other, int from_port)> make;
  tqnet::DropKind counted;
};
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

// Sealed by PC02 for the socket, with PC02's epoch, as from from_port.
Bytes SealedFor(const KeyedStation& t, const Receiving& to, const Bytes& plain, int from_port, uint64_t counter = 0) {
  return Sealed(t.pc02->seal(), plain, to.epoch, t.pc02->epoch(), counter, to.port, from_port);
}

// A datagram sealed as this key seals, of any size and form: the MAC over
// the bytes as they are.
Bytes SealedRaw(const LanKey& key, Bytes datagram, uint64_t to_epoch, uint64_t from_epoch, uint64_t counter,
                int to_port, int from_port) {
  datagram[4] = tqnet::kSealedDatagramVersion;
  const size_t at = datagram.size();
  datagram.resize(at + tqnet::kSealSize);
  PutQuad(&datagram[at], to_epoch);
  PutQuad(&datagram[at + 8], from_epoch);
  PutQuad(&datagram[at + 16], counter);
  PutWord(&datagram[at + 24], static_cast<uint16_t>(to_port));
  PutWord(&datagram[at + 26], static_cast<uint16_t>(from_port));
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), datagram.data(), at + 28, &datagram[at + 28], &length);
  return datagram;
}

enum class Socket { kDaemon, kSession };
void PrintTo(Socket s, std::ostream* os) {
  *os << (s == Socket::kDaemon ? "the daemon's socket" : "a session socket");
}

class StationDrops : public KeyedStation,
                     public ::testing::WithParamInterface<std::tuple<Socket, DropCase>> {};

TEST_P(StationDrops, AndCountsItUnderItsKind) {
  const auto& [socket, c] = GetParam();
  LearnSession(*program, session_port, session_epoch);
  if (HasFatalFailure()) return;
  const Receiving daemon_socket{daemon->port(), pc02->station_epoch()};
  const Receiving session_socket{session_port, session_epoch};
  const Receiving& to = socket == Socket::kDaemon ? daemon_socket : session_socket;
  const Receiving& other = socket == Socket::kDaemon ? session_socket : daemon_socket;

  TestPeer peer_host, third_host(0x7f000003), stranger(0x7f000002);
  TestPeer& from = c.from == From::kPeer       ? peer
                   : c.from == From::kPeerHost ? peer_host
                   : c.from == From::kThirdHost ? third_host
                                                : stranger;
  const std::vector<Bytes> sent = c.make(*this, to, other, from.port());
  ASSERT_FALSE(sent.empty());
  for (const Bytes& d : sent) from.SendTo(to.port, d);
  peer.SendTo(to.port, SealedFor(*this, to, ToMail("good"), peer.port()));
  ASSERT_TRUE(Catcher<0>::WaitCount(sent.size())) << daemon->Log();
  EXPECT_EQ(Catcher<0>::Count(), sent.size());
  EXPECT_EQ(Catcher<0>::At(sent.size() - 1).Text(), "good");
  for (size_t i = 0; i < Catcher<0>::Count(); ++i) EXPECT_NE(Catcher<0>::At(i).Text(), "bad");

  // Exactly one drop, of the case's kind, on the socket it was sent to;
  // nothing on the other one.  A session socket is connected to the peer
  // it sent to last (PC02's listen address, where every reply comes from):
  // what comes from anywhere else the system drops before the program
  // sees it, so it is counted nowhere.
  const bool filtered = socket == Socket::kSession && c.from != From::kPeer;
  uint64_t session_drops = 0;
  for (size_t k = 0; k < tqnet::kDropKinds; ++k) {
    session_drops += program->device().SessionDrops(static_cast<tqnet::DropKind>(k));
  }
  const uint64_t session_drops_of_kind = program->device().SessionDrops(c.counted);
  const std::string words = station::DropWords(c.counted);
  program.reset();
  ASSERT_EQ(daemon->Stop(), 0);
  const std::string stopped = StopLine(daemon->Log());
  if (socket == Socket::kDaemon) {
    EXPECT_EQ(session_drops, 0u);
    EXPECT_NE(stopped.find("(1 dropped: 1 " + words + ")"), std::string::npos) << daemon->Log();
  } else if (filtered) {
    EXPECT_EQ(session_drops, 0u);
    EXPECT_NE(stopped.find("(0 dropped)"), std::string::npos) << daemon->Log();
  } else {
    EXPECT_EQ(session_drops, 1u);
    EXPECT_EQ(session_drops_of_kind, 1u) << words;
    EXPECT_NE(stopped.find("(0 dropped)"), std::string::npos) << daemon->Log();
  }
  EXPECT_FALSE(ShowsKey(daemon->Log(), kKey));
  EXPECT_FALSE(ShowsKey(daemon->Log(), kOtherKey));
}

using tqnet::DropKind;
const DropCase kDropCases[] = {
    {"Replayed", From::kPeer,
     [](KeyedStation& t, const Receiving& to, const Receiving&, int from) {
       const Bytes d = SealedFor(t, to, t.ToMail("once"), from);
       return std::vector<Bytes>{d, d};
     },
     DropKind::kReplayed},
    {"ReplayedAfterLaterOnes", From::kPeer,
     [](KeyedStation& t, const Receiving& to, const Receiving&, int from) {
       const Bytes d = SealedFor(t, to, t.ToMail("once"), from);
       return std::vector<Bytes>{d, SealedFor(t, to, t.ToMail("later"), from), d};
     },
     DropKind::kReplayed},
    {"BelowTheWindow", From::kPeer,
     [](KeyedStation& t, const Receiving& to, const Receiving&, int from) {
       const uint64_t top = testing::RealTimeUs();
       return std::vector<Bytes>{SealedFor(t, to, t.ToMail("top"), from, top),
                                 SealedFor(t, to, t.ToMail("bad"), from, top - tqnet::kReplayWindow - 1)};
     },
     DropKind::kReplayed},
    {"Altered", From::kPeer,
     [](KeyedStation& t, const Receiving& to, const Receiving&, int from) {
       Bytes d = SealedFor(t, to, t.ToMail("bAd"), from);
       d[tqnet::kDatagramHeadSize + 1] = 'a';
       return std::vector<Bytes>{d};
     },
     DropKind::kBadSeal},
    {"Unsealed", From::kPeer,
     [](KeyedStation& t, const Receiving&, const Receiving&, int) { return std::vector<Bytes>{t.ToMail("bad")}; },
     DropKind::kUnsealed},
    {"WithAnotherKey", From::kPeer,
     [](KeyedStation& t, const Receiving& to, const Receiving&, int from) {
       DatagramSeal stranger(t.other_key);
       return std::vector<Bytes>{Sealed(stranger, t.ToMail("bad"), to.epoch, t.pc02->epoch(), 0, to.port, from)};
     },
     DropKind::kBadSeal},
    {"WithTheSealOfTheVersionBeforePorts", From::kPeer,
     [](KeyedStation& t, const Receiving& to, const Receiving&, int from) {
       Bytes d = SealedFor(t, to, t.ToMail("bad"), from);
       d[4] = 3;
       return std::vector<Bytes>{d};
     },
     DropKind::kBadSeal},
    {"WithTheSealOfTheVersionBeforeEpochs", From::kPeer,
     [](KeyedStation& t, const Receiving& to, const Receiving&, int from) {
       Bytes d = SealedFor(t, to, t.ToMail("bad"), from);
       d[4] = 2;
       return std::vector<Bytes>{d};
     },
     DropKind::kBadSeal},
    // Sealed right, but longer than any datagram of the LAN: no mistake of
    // the keys, a datagram of no station.
    {"SealedButOverTheSizeLimit", From::kPeer,
     [](KeyedStation& t, const Receiving& to, const Receiving&, int from) {
       Bytes d = t.ToMail("bad");
       d.resize(tqnet::kDatagramHeadSize + tqnet::kMaxMessage + 100, 'x');
       PutWord(&d[54], static_cast<uint16_t>(d.size() - tqnet::kDatagramHeadSize));
       return std::vector<Bytes>{SealedRaw(t.key, d, to.epoch, t.pc02->epoch(), testing::RealTimeUs(), to.port, from)};
     },
     DropKind::kMalformed},
    {"SealedButMalformed", From::kPeer,
     [](KeyedStation& t, const Receiving& to, const Receiving&, int from) {
       Bytes d = t.ToMail("bad");
       PutWord(&d[54], 2);  // a message length that is not its size
       return std::vector<Bytes>{SealedFor(t, to, d, from)};
     },
     DropKind::kMalformed},
    {"ForAnEpochOfNoStart", From::kPeer,
     [](KeyedStation& t, const Receiving& to, const Receiving&, int from) {
       return std::vector<Bytes>{
           Sealed(t.pc02->seal(), t.ToMail("bad"), to.epoch ^ 1, t.pc02->epoch(), 0, to.port, from)};
     },
     DropKind::kStale},
    // What a later session on this port, or the daemon, would be sent a
    // replay of: the right port, the other receiver's epoch.
    {"ForTheOtherReceiversEpoch", From::kPeer,
     [](KeyedStation& t, const Receiving& to, const Receiving& other, int from) {
       return std::vector<Bytes>{
           Sealed(t.pc02->seal(), t.ToMail("bad"), other.epoch, t.pc02->epoch(), 0, to.port, from)};
     },
     DropKind::kStale},
    {"SealedForTheOtherReceiversPort", From::kPeer,
     [](KeyedStation& t, const Receiving& to, const Receiving& other, int from) {
       return std::vector<Bytes>{
           Sealed(t.pc02->seal(), t.ToMail("bad"), to.epoch, t.pc02->epoch(), 0, other.port, from)};
     },
     DropKind::kWrongPort},
    {"FromAnotherPortThanSealedAt", From::kPeerHost,
     [](KeyedStation& t, const Receiving& to, const Receiving&, int) {
       return std::vector<Bytes>{SealedFor(t, to, t.ToMail("bad"), t.peer.port())};
     },
     DropKind::kWrongPort},
    {"FromAHostThatIsNoPeers", From::kStranger,
     [](KeyedStation& t, const Receiving& to, const Receiving&, int from) {
       return std::vector<Bytes>{SealedFor(t, to, t.ToMail("bad"), from)};
     },
     DropKind::kNotAPeer},
    {"UnderAStationThatIsNoPeer", From::kPeer,
     [](KeyedStation& t, const Receiving& to, const Receiving&, int from) {
       return std::vector<Bytes>{SealedFor(t, to, t.ToMail("bad", "PC09"), from)};
     },
     DropKind::kWrongName},
    // A peer's daemon speaks only as that peer.
    {"AsAnotherPeerFromThisPeersListenAddress", From::kPeer,
     [](KeyedStation& t, const Receiving& to, const Receiving&, int from) {
       return std::vector<Bytes>{SealedFor(t, to, t.ToMail("bad", "PC03"), from)};
     },
     DropKind::kWrongName},
    // A peer's name taken from another peer's host (PC03's, 127.0.0.3).
    {"AsAPeerOfAnotherHost", From::kThirdHost,
     [](KeyedStation& t, const Receiving& to, const Receiving&, int from) {
       return std::vector<Bytes>{SealedFor(t, to, t.ToMail("bad", "PC02"), from)};
     },
     DropKind::kWrongName},
    {"ForAnotherStation", From::kPeer,
     [](KeyedStation& t, const Receiving& to, const Receiving&, int from) {
       return std::vector<Bytes>{SealedFor(t, to, PlainDatagram("PC02", "PC03", "mail", "file", "bad"), from)};
     },
     DropKind::kOtherStation},
    {"ForASocketNobodyRegistered", From::kPeer,
     [](KeyedStation& t, const Receiving& to, const Receiving&, int from) {
       return std::vector<Bytes>{SealedFor(t, to, PlainDatagram("PC02", "PC01", "other", "file", "bad"), from)};
     },
     DropKind::kUndelivered},
};

INSTANTIATE_TEST_SUITE_P(Table, StationDrops,
                         ::testing::Combine(::testing::Values(Socket::kDaemon, Socket::kSession),
                                            ::testing::ValuesIn(kDropCases)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == Socket::kDaemon ? "Daemon" : "Session") +
                                  std::get<1>(info.param).name;
                         });

// A console whose terminal always has a key waiting (a pipe with a byte in
// it), which records what each wait found there.
class KeyWaitingConsole : public testing::FakeConsole {
 public:
  KeyWaitingConsole() {
    if (pipe(fds_) == 0) {
      [[maybe_unused]] ssize_t n = write(fds_[1], "\x1b", 1);
    }
  }
  ~KeyWaitingConsole() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  int InputDescriptor() const override { return fds_[0]; }
  void NoteInputReadiness(bool readable) override { found.push_back(readable); }
  std::vector<bool> found;

 private:
  int fds_[2] = {-1, -1};
};

// While replies wait on the session socket at every wait, as on a LAN that
// answers within the wait's spin, each wait still looks at the terminal:
// a key typed meanwhile ends a send at the next pass.
TEST_F(KeyedStation, AWaitThatFindsAReplyEveryTimeStillFindsTheKeyWaiting) {
  LearnSession(*program, session_port, session_epoch);
  if (HasFatalFailure()) return;
  Catcher<0>::Clear();
  KeyWaitingConsole console;
  constexpr int kBatches = 8, kBatch = 50;
  for (int batch = 0; batch < kBatches; ++batch) {
    // On loopback a datagram is in the receiver's socket once its send
    // has returned.
    for (int i = 0; i < kBatch; ++i) peer.SendTo(session_port, ToSession(ToMail("reply")));
    for (int i = 0; i < kBatch; ++i) program->device().WaitForEvent();
  }
  EXPECT_EQ(Catcher<0>::Count(), size_t(kBatches * kBatch));
  ASSERT_EQ(console.found.size(), size_t(kBatches * kBatch));
  EXPECT_EQ(std::count(console.found.begin(), console.found.end(), false), 0) << "waits that found no key";
}

// A reply sealed for one session is taken once, by that session: neither
// another session of the station nor the daemon takes a copy of it.
TEST_F(KeyedStation, AReplyTakenByOneSessionIsTakenByNoOtherReceiverOfTheStation) {
  LearnSession(*program, session_port, session_epoch);
  if (HasFatalFailure()) return;
  Catcher<1>::Clear();
  Program second(*daemon);
  ASSERT_EQ(second.Use(), 0);
  ASSERT_EQ(second.Register("mail", Catcher<1>::Address()), 0);
  int second_port = 0;
  uint64_t second_epoch = 0;
  LearnSession(second, second_port, second_epoch);
  if (HasFatalFailure()) return;
  ASSERT_NE(second_port, session_port);
  ASSERT_NE(second_epoch, session_epoch);

  const Bytes reply = ToSession(ToMail("once"));
  peer.SendTo(session_port, reply);
  ASSERT_TRUE(Catcher<0>::WaitCount(1));
  peer.SendTo(second_port, reply);
  ASSERT_TRUE(testing::WaitPumping([&] { return second.device().SessionDrops(tqnet::DropKind::kWrongPort) == 1; }));
  Send(reply);
  ASSERT_TRUE(daemon->WaitForLog("sealed for another socket of the station")) << daemon->Log();
  // Each still takes its own.
  peer.SendTo(second_port, Sealed(pc02->seal(), ToMail("second's"), second_epoch, pc02->epoch(), 0, second_port,
                                  peer.port()));
  ASSERT_TRUE(Catcher<1>::WaitCount(1));
  EXPECT_EQ(Catcher<1>::At(0).Text(), "second's");
  EXPECT_EQ(Catcher<0>::Count(), 1u) << "the daemon handed the copy to no session";
}

// ---- Two stations and the transfer itself ---------------------------------

struct KeyPairing {
  const char* name;
  const std::string* key_a;  // nullptr: no key
  const std::string* key_b;
  int16_t listing;  // ListRemoteMailbox from PC02 to PC01
  const char* logged_at_a;
};
void PrintTo(const KeyPairing& c, std::ostream* os) { *os << c.name; }

class MailBetweenStations : public ::testing::TestWithParam<KeyPairing> {};

TEST_P(MailBetweenStations, ArrivesOnlyWhenBothHoldTheSameKey) {
  const KeyPairing& c = GetParam();
  ScratchDir keys;
  auto with_key = [&](const std::string* digits, const std::string& name, std::vector<std::string> args) {
    if (digits != nullptr) {
      args.push_back("--key-file");
      args.push_back(WriteKeyFile(keys, name, *digits));
    }
    return args;
  };
  int port_a = FreeUdpPort();
  int port_b = FreeUdpPort();
  StationDaemon a(TQNETD_BINARY, "PC01", port_a,
                  with_key(c.key_a, "a.key", {"--peer", "PC02=127.0.0.1:" + std::to_string(port_b)}));
  StationDaemon b(TQNETD_BINARY, "PC02", port_b,
                  with_key(c.key_b, "b.key", {"--peer", "PC01=127.0.0.1:" + std::to_string(port_a)}));
  ASSERT_TRUE(a.WaitReady()) << a.Log();
  ASSERT_TRUE(b.WaitReady()) << b.Log();

  testing::FakeConsole console;
  Program at_b(b);
  ASSERT_EQ(at_b.Use(), 0);
  ScratchDir local;
  std::string mail("\x1a\0\x12\x34\x56\x78\x02", 7);
  for (int line = 0; mail.size() < 2 * kBlockSize + 300; ++line) {
    mail += "line " + std::to_string(line) + " of a sealed mail\r\n";
  }
  std::ofstream(local / "MLTEST01", std::ios::binary) << mail;

  const std::string pattern = a.mailbox() + "/MLBOXFIL.*";
  ASSERT_EQ(ListRemoteMailbox("PC01", pattern.c_str()), c.listing) << a.Log() << b.Log();
  if (c.listing == 0) {
    EXPECT_EQ(FreeMailboxNo, 0);
    const std::string remote = a.mailbox() + "/MLBOXFIL.000";
    ASSERT_EQ(UploadMailFile("PC01", (local / "MLTEST01").c_str(), remote.c_str()), 0)
        << a.Log() << b.Log();
    EXPECT_EQ(testing::ReadWholeFile(a.mailbox() + "/MLBOXFIL.000"), mail);
  } else {
    EXPECT_TRUE(fs::is_empty(a.mailbox()));
  }
  if (c.logged_at_a != nullptr) {
    EXPECT_NE(a.Log().find(c.logged_at_a), std::string::npos) << a.Log();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MailBetweenStations,
    ::testing::Values(KeyPairing{"SameKey", &kKey, &kKey, 0, nullptr},
                      KeyPairing{"NoKeyOnEitherSide", nullptr, nullptr, 0, nullptr},
                      KeyPairing{"DifferentKeys", &kKey, &kOtherKey, kDeliveryTimedOut, "failed authentication"},
                      KeyPairing{"KeyOnTheReceiverOnly", &kKey, nullptr, kDeliveryTimedOut, "unsealed datagram"},
                      KeyPairing{"KeyOnTheSenderOnly", nullptr, &kKey, kDeliveryTimedOut,
                                 "sealed datagram on a LAN without a key"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The key file ----------------------------------------------------------

struct KeyFileCase {
  const char* name;
  mode_t mode;
  std::string digits;
  const char* message;
};
void PrintTo(const KeyFileCase& c, std::ostream* os) { *os << c.name; }

class DaemonWithABadKeyFile : public ::testing::TestWithParam<KeyFileCase> {};

TEST_P(DaemonWithABadKeyFile, RefusesToStartAndDoesNotShowTheKey) {
  const KeyFileCase& c = GetParam();
  ScratchDir dir;
  mkdir((dir / "mb").c_str(), 0700);
  Finished f = RunToEnd(TQNETD_BINARY, {"--station", "PC01", "--listen",
                                        "127.0.0.1:" + std::to_string(FreeUdpPort()), "--mailbox",
                                        dir / "mb", "--device", dir / "device", "--key-file",
                                        WriteKeyFile(dir, "lan.key", c.digits, c.mode)});
  EXPECT_EQ(f.exit_status, 1);
  EXPECT_NE(f.output.find(c.message), std::string::npos) << f.output;
  EXPECT_FALSE(ShowsKey(f.output, c.digits)) << f.output;
  struct stat st {};
  EXPECT_NE(lstat((dir / "device").c_str(), &st), 0) << "no device socket is made";
}

INSTANTIATE_TEST_SUITE_P(
    Table, DaemonWithABadKeyFile,
    ::testing::Values(KeyFileCase{"GroupReadable", 0640, kKey, "has mode 0640"},
                      KeyFileCase{"WorldReadable", 0604, kKey, "has mode 0604"},
                      KeyFileCase{"ReadableByAll", 0644, kKey, "has mode 0644"},
                      KeyFileCase{"GroupWritable", 0660, kKey, "has mode 0660"},
                      KeyFileCase{"TooShortAKey", 0600, kKey.substr(0, 62), "holds no usable key"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DaemonKey, WithoutAKeyTheDaemonSaysWhoCanWriteMail) {
  StationDaemon daemon(TQNETD_BINARY, "PC01", FreeUdpPort());
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Log();
  EXPECT_NE(daemon.Log().find("any host that can send datagrams from a peer's address can write mail"),
            std::string::npos)
      << daemon.Log();
}

TEST(DaemonKey, AKeyFileNamedInTheConfigurationFileIsUsed) {
  ScratchDir dir;
  std::string config = dir / "tqnetd.conf";
  std::ofstream(config) << "key-file = " << WriteKeyFile(dir, "lan.key", kKey) << "\n";
  StationDaemon daemon(TQNETD_BINARY, "PC01", FreeUdpPort(), {"--config", config});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Log();
  EXPECT_NE(daemon.Log().find("datagrams sealed with the LAN key"), std::string::npos) << daemon.Log();
  EXPECT_EQ(daemon.Log().find("any host"), std::string::npos) << daemon.Log();
  EXPECT_FALSE(ShowsKey(daemon.Log(), kKey)) << daemon.Log();
}

// ---- Other local users ------------------------------------------------------

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// In a child that becomes `nobody`: runs body, exits with its result (100
// when the identity could not be taken).
int AsNobody(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Connects to the device and asks for the status: 0 refused (the
// connection ends unanswered), 1 answered, 2 no connection at all.
int AskForStatus(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 2;
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const uint8_t status_frame[4] = {tqnet::kStatus, 0, 0, 0};
  send(fd, status_frame, sizeof status_frame, MSG_NOSIGNAL);
  uint8_t reply[64];
  ssize_t n = recv(fd, reply, sizeof reply, 0);
  close(fd);
  return n > 0 ? 1 : 0;
}

TEST(LocalUsers, AClientOfAnotherUserIsRefusedByTheDaemon) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  StationDaemon daemon(TQNETD_BINARY, "PC01", FreeUdpPort());
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Log();
  ASSERT_EQ(AskForStatus(daemon.device()), 1) << "the daemon's own user is answered";
  // Open the way to the socket, so that only the daemon's own check stands
  // between the other user and the device.
  ASSERT_EQ(chmod(DirectoryOf(daemon.device()).c_str(), 0711), 0);
  ASSERT_EQ(chmod(daemon.device().c_str(), 0666), 0);
  EXPECT_EQ(AsNobody([&] { return AskForStatus(daemon.device()); }), 0);
  EXPECT_TRUE(daemon.WaitForLog("refused a client of user 65534")) << daemon.Log();
}

// A device of another user: a listening socket that answers every frame
// with a status reply, until the test ends it.
class ForeignDevice {
 public:
  ForeignDevice(const std::string& directory, bool as_nobody) : path_(directory + "/device") {
    pid_ = fork();
    if (pid_ != 0) return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (as_nobody && (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0)) {
      _exit(100);
    }
    // Bound under another name and moved into place once it listens: a
    // socket that shows at the path already takes connections.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    const std::string binding = path_ + ".new";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, binding.c_str(), sizeof address.sun_path - 1);
    umask(0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0 ||
        rename(binding.c_str(), path_.c_str()) != 0) {
      _exit(101);
    }
    for (;;) {
      int client = accept(fd, nullptr, nullptr);
      if (client < 0) continue;
      uint8_t frame[64];
      while (recv(client, frame, sizeof frame, 0) > 0) {
        uint8_t reply[4 + tqnet::kStatusInfoSize] = {tqnet::kStatusReply, 0, 0, 0, 1, 0};
        send(client, reply, sizeof reply, MSG_NOSIGNAL);
      }
      close(client);
    }
  }
  ~ForeignDevice() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool WaitReady() const {
    return testing::WaitFor([&] {
      struct stat st {};
      return lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    });
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  pid_t pid_ = -1;
};

TEST(LocalUsers, TheProgramDoesNotTalkToADeviceOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ScratchDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
  for (bool other_user : {false, true}) {
    std::string directory = dir / (other_user ? "theirs" : "ours");
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    if (other_user) {
      ASSERT_EQ(chown(directory.c_str(), kNobody, kNogroup), 0);
    }
    ForeignDevice server(directory, other_user);
    ASSERT_TRUE(server.WaitReady());
    PosixLanDevice device(server.path());
    int16_t handle = device.Open("$TQ-NET ");
    if (other_user) {
      EXPECT_LT(handle, 0) << "a device served by another user counts as no driver";
    } else {
      EXPECT_GE(handle, 0) << "the same device of this very user is opened";
      if (handle >= 0) device.Close(handle);
    }
  }
}

// A real station daemon of `nobody`: its device and mailbox in a directory
// of that user's (0700), started through setpriv.
class DaemonOfNobody {
 public:
  DaemonOfNobody() {
    chmod(dir_.path().c_str(), 0711);
    home_ = dir_ / "nobody";
    mkdir(home_.c_str(), 0700);
    mkdir((home_ + "/mailbox").c_str(), 0700);
    chown(home_.c_str(), kNobody, kNogroup);
    chown((home_ + "/mailbox").c_str(), kNobody, kNogroup);
    device_ = home_ + "/device";
    log_ = dir_ / "log";
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  TQNETD_BINARY, "--station", "PC01", "--listen",
                                  "127.0.0.1:" + std::to_string(FreeUdpPort()), "--mailbox", home_ + "/mailbox",
                                  "--device", device_};
    const int socket = testing::HandOverHeldPort(argv);
    testing::ChildPlan plan(argv, testing::InheritedEnvironment(), "", SIGTERM);
    plan.PassSocket(socket);
    const int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    plan.OutputTo(out);
    pid_ = testing::StartChild(plan);
    close(out);
    if (socket >= 0) close(socket);
  }
  ~DaemonOfNobody() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      testing::ReapChild(pid_, 10);
    }
  }
  bool WaitReady() const {
    return testing::WaitFor([&] {
      struct stat st {};
      return lstat(device_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    });
  }
  const std::string& device() const { return device_; }
  std::string Log() const { return testing::ReadWholeFile(log_); }

 private:
  ScratchDir dir_;
  std::string home_, device_, log_;
  pid_t pid_ = -1;
};

bool HaveSetpriv() { return access("/usr/bin/setpriv", X_OK) == 0; }

// `tqnetd status` on the device of another user's daemon says whose it is,
// both as root (the daemon refuses the client) and as a user who may not
// even look into the device's directory.
TEST(LocalUsers, TheStatusOfAnotherUsersDeviceSaysWhoseItIs) {
  if (geteuid() != 0 || !HaveSetpriv()) GTEST_SKIP() << "needs root and setpriv to act as another user";
  DaemonOfNobody theirs;
  ASSERT_TRUE(theirs.WaitReady()) << theirs.Log();
  const Finished as_root = testing::RunToEnd(TQNETD_BINARY, {"status", "--device", theirs.device()});
  EXPECT_EQ(as_root.exit_status, 2);
  EXPECT_EQ(as_root.output, "tqnetd: the device " + theirs.device() +
                                " belongs to another user (uid 65534); a station daemon serves its own user "
                                "alone\n");
  EXPECT_TRUE(testing::WaitFor([&] { return theirs.Log().find("refused a client of user 0") != std::string::npos; }))
      << theirs.Log();

  StationDaemon ours(TQNETD_BINARY, "PC01", FreeUdpPort());
  ASSERT_TRUE(ours.WaitReady()) << ours.Log();
  const Finished as_nobody = testing::RunToEnd(
      "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", TQNETD_BINARY, "ping", "PC02",
                           "--device", ours.device()});
  EXPECT_EQ(as_nobody.exit_status, 2);
  EXPECT_EQ(as_nobody.output, "tqnetd: the device " + ours.device() +
                                  " belongs to another user (uid 0); a station daemon serves its own user alone\n");
}

// "TQ-NET のデバイスは他のユーザー (uid 65534) のものです。", in Shift-JIS and in UTF-8.
constexpr char kTheirDeviceSjis[] =
    "\x54\x51\x2d\x4e\x45\x54\x20\x82\xcc\x83\x66\x83\x6f\x83\x43\x83\x58\x82\xcd\x91\xbc\x82\xcc\x83\x86\x81\x5b"
    "\x83\x55\x81\x5b\x20\x28\x75\x69\x64\x20\x36\x35\x35\x33\x34\x29\x20\x82\xcc\x82\xe0\x82\xcc\x82\xc5\x82\xb7"
    "\x81\x42\n";
constexpr char kTheirDeviceUtf8[] =
    "\x54\x51\x2d\x4e\x45\x54\x20\xe3\x81\xae\xe3\x83\x87\xe3\x83\x90\xe3\x82\xa4\xe3\x82\xb9\xe3\x81\xaf\xe4\xbb"
    "\x96\xe3\x81\xae\xe3\x83\xa6\xe3\x83\xbc\xe3\x82\xb6\xe3\x83\xbc\x20\x28\x75\x69\x64\x20\x36\x35\x35\x33\x34"
    "\x29\x20\xe3\x81\xae\xe3\x82\x82\xe3\x81\xae\xe3\x81\xa7\xe3\x81\x99\xe3\x80\x82\n";
// "TQ-NET ドライバーが組み込まれていません。", likewise.
constexpr char kNoDriverSjis[] =
    "\x54\x51\x2d\x4e\x45\x54\x20\x83\x68\x83\x89\x83\x43\x83\x6f\x81\x5b\x82\xaa\x91\x67\x82\xdd\x8d\x9e\x82\xdc"
    "\x82\xea\x82\xc4\x82\xa2\x82\xdc\x82\xb9\x82\xf1\x81\x42\n";
constexpr char kNoDriverUtf8[] =
    "\x54\x51\x2d\x4e\x45\x54\x20\xe3\x83\x89\xe3\x83\xa9\xe3\x82\xa4\xe3\x83\x90\xe3\x83\xbc\xe3\x81\x8c\xe7\xb5"
    "\x84\xe3\x81\xbf\xe8\xbe\xbc\xe3\x81\xbe\xe3\x82\x8c\xe3\x81\xa6\xe3\x81\x84\xe3\x81\xbe\xe3\x81\x9b\xe3\x82"
    "\x93\xe3\x80\x82\n";

// tqpost started on another user's device keeps its driver message and
// says, before it, whose the device is, in the terminal's character set.
TEST(LocalUsers, TqpostOnAnotherUsersDeviceSaysWhoseItIsBeforeTheDriverMessage) {
  if (geteuid() != 0 || !HaveSetpriv()) GTEST_SKIP() << "needs root and setpriv to act as another user";
  DaemonOfNobody theirs;
  ASSERT_TRUE(theirs.WaitReady()) << theirs.Log();
  ScratchDir work;
  for (bool utf8 : {false, true}) {
    const std::string locale = utf8 ? "C.UTF-8" : "C";
    const Finished run = testing::RunToEnd(
        "/bin/sh", {"-c", "cd \"$1\" && exec env TQNET_DEVICE=\"$2\" LANG=\"$3\" LC_ALL=\"$3\" \"$4\" </dev/null",
                    "sh", work.path(), theirs.device(), locale, TQPOST_BINARY});
    EXPECT_EQ(run.exit_status, 255) << locale << ": " << run.output;
    const std::string said = utf8 ? kTheirDeviceUtf8 : kTheirDeviceSjis;
    const std::string driver = utf8 ? kNoDriverUtf8 : kNoDriverSjis;
    const size_t at = run.output.find(said);
    EXPECT_NE(at, std::string::npos) << locale << ": " << run.output;
    EXPECT_NE(run.output.find(driver, at == std::string::npos ? 0 : at), std::string::npos)
        << locale << ": the driver message after it: " << run.output;
  }
}

// ---- Frames on the device that no program of ours would send ----------------

// A connection to the device as any program of the user could make it.
class RawConnection {
 public:
  explicit RawConnection(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval limit{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawConnection() { close(fd_); }
  bool connected() const { return connected_; }
  bool Send(const Bytes& frame) {
    return send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
  }
  // The next frame; empty when the daemon ended the connection.
  Bytes Receive() {
    Bytes buffer(tqnet::kMaxFrame);
    ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
    buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buffer;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

Bytes CommandFrame(uint16_t kind, const Bytes& arguments) {
  constexpr size_t kArguments = tqnet::kFrameHeadSize + tqnet::kCommandArgumentOffset;
  Bytes frame(kArguments + arguments.size(), 0);
  PutWord(&frame[0], tqnet::kCommand);
  PutWord(&frame[tqnet::kFrameHeadSize + tqnet::kCommandKindOffset], kind);
  std::copy(arguments.begin(), arguments.end(), frame.begin() + kArguments);
  return frame;
}

// A send command: a packet header claiming `length`, then `bytes` message
// bytes, to this station's socket "nobody".
Bytes SendFrame(size_t length, size_t bytes, const std::string& socket = "nobody") {
  Bytes arguments(kPacketHeaderSize + bytes, 'm');
  std::fill(arguments.begin(), arguments.begin() + kPacketHeaderSize, 0);
  PutWord(&arguments[kHeaderLengthOffset], static_cast<uint16_t>(length));
  std::memcpy(&arguments[kHeaderMachineOffset], "PC01", 4);
  std::memcpy(&arguments[kHeaderDestSocketOffset], socket.data(), socket.size());
  std::memcpy(&arguments[kHeaderSourceSocketOffset], "file", 4);
  return CommandFrame(tqnet::kSend, arguments);
}

struct HostileFrame {
  const char* name;
  std::function<Bytes()> frame;
  int result;  // the result word, or -1: the daemon ends the connection
};
void PrintTo(const HostileFrame& c, std::ostream* os) { *os << c.name; }

class DeviceTakesHostileFrames : public ::testing::TestWithParam<HostileFrame> {};

TEST_P(DeviceTakesHostileFrames, WithoutHarm) {
  StationDaemon daemon(TQNETD_BINARY, "PC01", FreeUdpPort());
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Log();
  const HostileFrame& c = GetParam();
  RawConnection connection(daemon.device());
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(connection.Send(c.frame()));
  Bytes answer = connection.Receive();
  if (c.result < 0) {
    EXPECT_TRUE(answer.empty()) << "answered instead of ending the connection";
  } else {
    ASSERT_EQ(answer.size(), tqnet::kFrameHeadSize + 2);
    EXPECT_EQ(GetWord(answer.data()), tqnet::kResult);
    EXPECT_EQ(GetWord(answer.data() + tqnet::kFrameHeadSize), c.result);
  }
  // The daemon serves on.
  EXPECT_EQ(AskForStatus(daemon.device()), 1) << daemon.Log();
  EXPECT_TRUE(daemon.Running());
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeviceTakesHostileFrames,
    ::testing::Values(
        HostileFrame{"LongestMessage", [] { return SendFrame(2260, 2260); }, tqnet::kAccepted},
        HostileFrame{"MessageOver2260", [] { return SendFrame(2261, 2261); }, tqnet::kNotUnderstood},
        HostileFrame{"LengthBeyondItsBytes", [] { return SendFrame(100, 50); }, tqnet::kNotUnderstood},
        HostileFrame{"BytesBeyondItsLength", [] { return SendFrame(50, 100); }, tqnet::kNotUnderstood},
        HostileFrame{"HeaderCutShort", [] { return CommandFrame(tqnet::kSend, Bytes(20, 0)); },
                     tqnet::kNotUnderstood},
        HostileFrame{"NoDestinationSocket", [] { return SendFrame(0, 0, ""); }, tqnet::kNotUnderstood},
        HostileFrame{"SocketNameCutShort", [] { return CommandFrame(tqnet::kRegister, Bytes(7, 'a')); },
                     tqnet::kNotUnderstood},
        HostileFrame{"RegisterForAnotherProcess",
                     [] {
                       Bytes frame = CommandFrame(tqnet::kRegister, {'f', 'i', 'l', 'e', 0, 0, 0, 0});
                       frame[4] = 7;  // a session id that is none of this process's
                       return frame;
                     },
                     tqnet::kRefused},
        HostileFrame{"UnknownCommand", [] { return CommandFrame(99, {}); }, tqnet::kNotUnderstood},
        HostileFrame{"CommandWithoutItsKind", [] { return Bytes{tqnet::kCommand, 0, 0, 0, 0, 0}; },
                     tqnet::kNotUnderstood},
        HostileFrame{"UnknownFrameType", [] { return Bytes{0x55, 0, 0, 0}; }, -1},
        HostileFrame{"ShorterThanAFrameHead", [] { return Bytes{tqnet::kStatus, 0}; }, -1},
        HostileFrame{"LongerThanAnyFrame", [] { return SendFrame(2260, tqnet::kMaxFrame); }, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Hostile requests to the file service, through the daemon ---------------

class ServiceThroughTheDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon = std::make_unique<StationDaemon>(TQNETD_BINARY, "PC01", FreeUdpPort(),
                                             std::vector<std::string>{"--peer", peer.PeerSetting("PC02")});
    ASSERT_TRUE(daemon->WaitReady()) << daemon->Log();
    mailbox = daemon->mailbox();
    outside = DirectoryOf(mailbox) + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    std::ofstream(outside + "/MLBOXFIL.000", std::ios::binary) << "bait";
  }

  // A request as a client builds it; the name field is given whole (it may
  // hold bytes after a NUL, or fill all 66 bytes).
  static Bytes Request(uint16_t command, const std::string& name_field, const std::string& data = "") {
    Bytes m(kMessageHeadSize + data.size(), 0);
    PutWord(&m[kMsgCommandOffset], command);
    PutWord(&m[kMsgCountOffset], command == kCommandWriteBlock ? static_cast<uint16_t>(data.size())
                                                               : kListBatchEntries);
    std::memcpy(&m[kMsgNameOffset], name_field.data(), std::min(name_field.size(), kMsgNameSize));
    PutWord(&m[kMsgFlagsOffset], command == kCommandWriteBlock ? kOpenFlags : kListAttributeMask);
    if (command == kCommandWriteBlock) PutWord(&m[kMsgPermissionOffset], kPermission);
    std::copy(data.begin(), data.end(), m.begin() + kMsgDataOffset);
    return m;
  }

  struct Reply {
    int16_t status = -1;
    uint16_t count = 0;
    size_t length = 0;
  };
  // Sends the request as PC02 and reads the service's answer.
  Reply Ask(const Bytes& request) {
    peer.SendTo(daemon->port(), PlainDatagram("PC02", "PC01", "fserv", "file", request));
    Bytes d = peer.Receive();
    tqnet::Packet p;
    Reply r;
    if (!tqnet::DecodeDatagram(d.data(), d.size(), p) || p.destination_socket != "file" ||
        p.length < kMessageHeadSize) {
      ADD_FAILURE() << "no reply from the service\n" << daemon->Log();
      return r;
    }
    r.status = static_cast<int16_t>(GetWord(p.message + kMsgStatusOffset));
    r.count = GetWord(p.message + kMsgCountOffset);
    r.length = p.length;
    return r;
  }

  static std::vector<std::string> Names(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(directory)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string Content(const std::string& path) { return testing::ReadWholeFile(path); }

  TestPeer peer;
  std::unique_ptr<StationDaemon> daemon;
  std::string mailbox, outside;
};

struct Trespass {
  const char* name;
  uint16_t command;
  // The name field, from the mailbox's and the outside directory's paths.
  std::function<std::string(const std::string& mailbox, const std::string& outside)> field;
};
void PrintTo(const Trespass& c, std::ostream* os) { *os << c.name; }

class ServiceRefuses : public ServiceThroughTheDaemon, public ::testing::WithParamInterface<Trespass> {};

TEST_P(ServiceRefuses, AndWritesNothingOutsideTheMailbox) {
  ASSERT_EQ(symlink(outside.c_str(), (mailbox + "/linkdir").c_str()), 0);
  const Trespass& c = GetParam();
  const std::string field = c.field(mailbox, outside);
  ASSERT_LE(field.size(), kMsgNameSize);
  Reply reply = Ask(Request(c.command, field, c.command == kCommandWriteBlock ? std::string("\x1a\0mail", 6) : ""));
  EXPECT_NE(reply.status, 0);
  EXPECT_EQ(reply.count, 0) << "nothing written, nothing listed";
  EXPECT_EQ(reply.length, kMessageHeadSize);
  EXPECT_EQ(Names(outside), std::vector<std::string>{"MLBOXFIL.000"});
  EXPECT_EQ(Content(outside + "/MLBOXFIL.000"), "bait");
  EXPECT_EQ(Names(mailbox), std::vector<std::string>{"linkdir"});
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServiceRefuses,
    ::testing::Values(
        Trespass{"DotDot", kCommandWriteBlock,
                 [](const std::string& m, const std::string&) { return m + "/../outside/MLBOXFIL.001"; }},
        Trespass{"DotDotWithBackslashes", kCommandWriteBlock,
                 [](const std::string& m, const std::string&) { return m + "\\..\\outside\\MLBOXFIL.001"; }},
        Trespass{"AbsolutePathElsewhere", kCommandWriteBlock,
                 [](const std::string&, const std::string& o) { return o + "/MLBOXFIL.001"; }},
        Trespass{"LinkOutOfTheMailbox", kCommandWriteBlock,
                 [](const std::string& m, const std::string&) { return m + "/linkdir/MLBOXFIL.001"; }},
        // A mail of the mailbox, but in all 66 bytes of the field: no NUL.
        Trespass{"OverLongName", kCommandWriteBlock,
                 [](const std::string& m, const std::string&) {
                   const std::string name = "/MLBOXFIL.001";
                   return m + std::string(kMsgNameSize - m.size() - name.size(), '/') + name;
                 }},
        Trespass{"NulCutsTheMailName", kCommandWriteBlock,
                 [](const std::string& m, const std::string&) {
                   return m + "/MLBOXFIL" + std::string(1, '\0') + ".001";
                 }},
        Trespass{"NulAfterAPathOutside", kCommandWriteBlock,
                 [](const std::string& m, const std::string& o) {
                   return o + "/MLBOXFIL.001" + std::string(1, '\0') + m.substr(0, 8);
                 }},
        Trespass{"NotAMailName", kCommandWriteBlock,
                 [](const std::string& m, const std::string&) { return m + "/MAILMANG.BIN"; }},
        Trespass{"ListingOutside", kCommandListDirectory,
                 [](const std::string& m, const std::string&) { return m + "/../outside/MLBOXFIL.*"; }},
        Trespass{"ListingThroughALink", kCommandListDirectory,
                 [](const std::string& m, const std::string&) { return m + "/linkdir/MLBOXFIL.*"; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceThroughTheDaemon, ALinkAtAMailNameIsNeverWrittenThrough) {
  ASSERT_EQ(symlink((outside + "/MLBOXFIL.000").c_str(), (mailbox + "/MLBOXFIL.001").c_str()), 0);
  Reply reply = Ask(Request(kCommandWriteBlock, mailbox + "/MLBOXFIL.001", "new mail"));
  // The mail is kept, under a number of its own inside the mailbox.
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(Content(outside + "/MLBOXFIL.000"), "bait");
  EXPECT_EQ(Names(outside), std::vector<std::string>{"MLBOXFIL.000"});
  EXPECT_EQ(Names(mailbox), (std::vector<std::string>{"MLBOXFIL.000", "MLBOXFIL.001"}));
  EXPECT_EQ(Content(mailbox + "/MLBOXFIL.000"), "new mail");
  EXPECT_TRUE(fs::is_symlink(mailbox + "/MLBOXFIL.001"));
}

TEST_F(ServiceThroughTheDaemon, AMailboxWithEveryNumberTakenTakesNoMoreAndOverwritesNothing) {
  for (int n = 0; n < 0x1000; ++n) {
    std::ofstream(mailbox + "/" + MailFileName(unsigned(n)), std::ios::binary) << n;
  }
  Reply reply = Ask(Request(kCommandWriteBlock, mailbox + "/MLBOXFIL.123", "one more"));
  EXPECT_EQ(reply.status, station::kServiceWriteError) << "a write error, which the error table names";
  EXPECT_EQ(reply.count, 0);
  const std::vector<std::string> names = Names(mailbox);
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.rfind("MLBOXFIL.", 0) == 0; }),
            0x1000);
  for (int n = 0; n < 0x1000; ++n) {
    const std::string name = MailFileName(unsigned(n));
    ASSERT_EQ(Content(mailbox + "/" + name), std::to_string(n)) << name;
  }
}

}  // namespace
}  // namespace tq

#endif  // TQNETD_BINARY
