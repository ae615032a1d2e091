// The session socket's start on what a hello reply handed over.  Any process
// of the user can answer on the device path, so a sequence page that could
// end short of its size is refused before it is mapped (the first counter
// taken from it would be a SIGBUS of the program), and so is a session
// socket that is no datagram socket (a descriptor always ready, waited on,
// makes every wait a busy loop).  Then the session's own sending: its
// socket is connected to the peer it sends to, so each datagram must still
// go to its own peer when the session turns from one to another, a peer
// whose port was closed for a while must still get the next one, a peer it
// cannot be connected to must not move it off its port, a socket on every
// address of a host on two networks must reach each peer from that peer's
// network, and the connected peer's reply must still pass the checks.
#include "platform/session_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <arpa/inet.h>
#include <sched.h>

#include <array>
#include <cstring>
#include <thread>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/resident_command.h"
#include "platform/resident_pool.h"
#include "tests/support/network_namespaces.h"
#include "wire/device_frames.h"
#include "wire/packet_header.h"
#include "wire/seal/datagram_seal.h"
#include "wire/seal/lan_key.h"
#include "wire/station_datagram.h"

namespace tq {
namespace {

using namespace tqnet;

struct PeerPort {
  const char* name;
  uint16_t port;
  std::array<uint8_t, 4> address = {127, 0, 0, 1};
};

// A hello reply's payload as a daemon of PC01 with `key` sends it, its
// peers listening at their addresses (127.0.0.1 unless given) and ports.
Frame HelloReplyWith(const std::array<uint8_t, 32>& key, std::initializer_list<PeerPort> peers) {
  Frame reply(kHelloReply);
  StatusInfo info;
  info.state = 1;
  info.session = 1;
  info.station = "PC01";
  PutStatusInfo(reply, info);
  SessionSealing sealing;
  sealing.key_size = key.size();
  std::copy(key.begin(), key.end(), sealing.key.begin());
  for (const PeerPort& peer : peers) {
    SessionPeer& entry = sealing.peers[sealing.peer_count++];
    entry.name = peer.name;
    entry.family = 4;
    entry.port = peer.port;
    std::copy(peer.address.begin(), peer.address.end(), entry.address.begin());
  }
  EXPECT_TRUE(PutSessionSealing(reply, sealing));
  return reply;
}

// The same with one peer, PC02, whose port nobody listens on.
Frame HelloReply() {
  std::array<uint8_t, 32> key;
  key.fill(0x5A);
  return HelloReplyWith(key, {{"PC02", 9}});
}

FileDescriptor UdpSocket() {
  FileDescriptor fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

struct PageCase {
  const char* name;
  off_t size;   // the file's size
  int seals;    // the seals it carries
  bool taken;
};
void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

class ASequencePage : public ::testing::TestWithParam<PageCase> {};

TEST_P(ASequencePage, IsMappedOnlyWhenItCannotEndShortOfThePage) {
  const PageCase& c = GetParam();
  FileDescriptor page(memfd_create("test-sequence", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(ftruncate(page.get(), c.size), 0);
  if (c.seals != 0) {
    ASSERT_EQ(fcntl(page.get(), F_ADD_SEALS, c.seals), 0);
  }
  const Frame reply = HelloReply();
  SessionSocket session;
  const bool started = session.Start(reply.bytes.data() + kFrameHeadSize, reply.size - kFrameHeadSize,
                                     std::move(page), UdpSocket(), "PC01");
  EXPECT_EQ(started, c.taken);
  EXPECT_EQ(session.active(), c.taken);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ASequencePage,
    ::testing::Values(PageCase{"AsTheDaemonMakesIt", kSequencePageSize, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL, true},
                      PageCase{"EmptyFile", 0, 0, false},
                      PageCase{"EmptyAndSealed", 0, F_SEAL_SHRINK | F_SEAL_GROW, false},
                      PageCase{"WholeButItsOwnerMayCutIt", kSequencePageSize, 0, false},
                      PageCase{"WholeAndOnlyKeptFromGrowing", kSequencePageSize, F_SEAL_GROW, false}),
    [](const auto& info) { return std::string(info.param.name); });

FileDescriptor SealedPage() {
  FileDescriptor page(memfd_create("test-sequence", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  EXPECT_EQ(ftruncate(page.get(), kSequencePageSize), 0);
  EXPECT_EQ(fcntl(page.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
  return page;
}

TEST(ASessionSocket, IsTakenOnlyWhenItIsADatagramSocket) {
  const Frame reply = HelloReply();
  const uint8_t* payload = reply.bytes.data() + kFrameHeadSize;
  const size_t size = reply.size - kFrameHeadSize;
  {
    SessionSocket session;
    FileDescriptor ready(eventfd(1, EFD_CLOEXEC));
    ASSERT_TRUE(ready.ok());
    EXPECT_FALSE(session.Start(payload, size, SealedPage(), std::move(ready), "PC01"));
  }
  {
    SessionSocket session;
    FileDescriptor stream(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_FALSE(session.Start(payload, size, SealedPage(), std::move(stream), "PC01"));
  }
  SessionSocket session;
  EXPECT_TRUE(session.Start(payload, size, SealedPage(), UdpSocket(), "PC01"));
}

// A UDP socket on 127.0.0.1 playing a peer's listen socket (on `port`, or
// on one of its own).
class PeerSocket {
 public:
  explicit PeerSocket(uint16_t port = 0) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = Loopback(port);
    ok_ = bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    socklen_t length = sizeof address;
    getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  // The next datagram within timeout_ms (empty when none came), and the
  // port it came from.
  std::vector<uint8_t> Receive(int timeout_ms, uint16_t* from_port = nullptr) {
    pollfd ready{fd_.get(), POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) != 1) return {};
    std::vector<uint8_t> bytes(kMaxSealedDatagram);
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n =
        recvfrom(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (from_port != nullptr) *from_port = ntohs(from.sin_port);
    return bytes;
  }
  void SendTo(uint16_t port, const std::vector<uint8_t>& bytes) {
    const sockaddr_in to = Loopback(port);
    sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }
  FileDescriptor fd_;
  bool ok_ = false;
  uint16_t port_ = 0;
};

constexpr uint64_t kPeerEpoch = 0x1122334455667788u;

// A session of PC01 whose peers PC02 and PC03 listen on the given ports,
// their epochs published in the sequence page as the daemon publishes them.
class ASessionSending : public ::testing::Test {
 protected:
  void Start(uint16_t pc02_port, uint16_t pc03_port, std::array<uint8_t, 4> pc03_address = {127, 0, 0, 1}) {
    StartOn(UdpSocket(), {"PC02", pc02_port}, {"PC03", pc03_port, pc03_address});
  }
  void StartOn(FileDescriptor udp, const PeerPort& pc02, const PeerPort& pc03) {
    const Frame reply = HelloReplyWith(key_bytes_, {pc02, pc03});
    FileDescriptor page = SealedPage();
    for (size_t i = 0; i < 2; ++i) {
      ASSERT_EQ(pwrite(page.get(), &kPeerEpoch, sizeof kPeerEpoch, off_t(kSequencePeerEpochOffset + 8 * i)), 8);
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(udp.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    session_port_ = ntohs(bound.sin_port);
    ASSERT_TRUE(session_.Start(reply.bytes.data() + kFrameHeadSize, reply.size - kFrameHeadSize, std::move(page),
                               std::move(udp), "PC01"));
  }

  // A packet of `text` for `machine`'s file service, through the session.
  int16_t Send(const char* machine, const std::string& text) {
    PacketHeader header{};
    std::memcpy(header.data() + kHeaderMachineOffset, machine, std::strlen(machine));
    std::memcpy(header.data() + kHeaderDestSocketOffset, kServiceSocket, std::strlen(kServiceSocket));
    std::memcpy(header.data() + kHeaderSourceSocketOffset, kFileSocket, std::strlen(kFileSocket));
    DecodedCommand command;
    command.kind = kSend;
    command.header = header.data();
    command.message = reinterpret_cast<const uint8_t*>(text.data());
    command.length = static_cast<uint16_t>(text.size());
    int16_t result = -1;
    EXPECT_TRUE(session_.Send(command, result));
    return result;
  }

  // What the session sent, unsealed and decoded: its text, and the epoch
  // the session sealed it with (empty text when it was no sealed datagram
  // of PC01's).
  std::string Opened(std::vector<uint8_t> bytes, uint64_t* from_epoch = nullptr) {
    LanKey key;
    EXPECT_TRUE(key.Assign(key_bytes_.data(), key_bytes_.size()));
    const DatagramSeal seal(key);
    size_t plain = 0;
    SealFields fields;
    Packet packet;
    if (bytes.empty() || !seal.Unseal(bytes.data(), bytes.size(), plain, fields) ||
        !DecodeDatagram(bytes.data(), plain, packet) || packet.source_station != "PC01") {
      return "";
    }
    if (from_epoch != nullptr) *from_epoch = fields.from_epoch;
    return std::string(reinterpret_cast<const char*>(packet.message), packet.length);
  }

  // A reply of `text` from PC02's (or `station`'s) file service, sealed for the session's
  // epoch, as PC02's daemon seals it.
  std::vector<uint8_t> Reply(const std::string& text, uint64_t to_epoch, uint16_t from_port) {
    return ReplyAs("PC02", text, to_epoch, from_port);
  }
  std::vector<uint8_t> ReplyAs(const char* station, const std::string& text, uint64_t to_epoch, uint16_t from_port) {
    LanKey key;
    EXPECT_TRUE(key.Assign(key_bytes_.data(), key_bytes_.size()));
    const DatagramSeal seal(key);
    Packet packet;
    packet.source_station = station;
    packet.destination_station = "PC01";
    packet.destination_socket = kFileSocket;
    packet.source_socket = kServiceSocket;
    packet.message = reinterpret_cast<const uint8_t*>(text.data());
    packet.length = text.size();
    std::array<uint8_t, kMaxDatagram> plain;
    const size_t size = EncodeDatagram(packet, plain);
    SealFields fields;
    fields.to_epoch = to_epoch;
    fields.from_epoch = kPeerEpoch;
    fields.counter = reply_counter_++;  // each reply fresh
    fields.to_port = session_port_;
    fields.from_port = from_port;
    SealedDatagram sealed;
    const size_t sealed_size = seal.Seal(plain.data(), size, fields, sealed);
    return std::vector<uint8_t>(sealed.begin(), sealed.begin() + sealed_size);
  }

  // The datagram waiting at the session, taken into a resident block's
  // segment: it must be a packet to deliver, and `text` gets its message.
  void TakePacket(std::string& text) {
    std::vector<uint8_t> block(0x10000);
    size_t length = 0;
    bool deliver = false;
    ASSERT_EQ(session_.TakeDatagram(block.data(), length, deliver), SessionSocket::Taken::kPacket);
    EXPECT_TRUE(deliver);
    text.assign(reinterpret_cast<const char*>(block.data() + kBlockMessageOffset), length);
  }

  std::array<uint8_t, 32> key_bytes_ = [] {
    std::array<uint8_t, 32> bytes;
    bytes.fill(0x5A);
    return bytes;
  }();
  SessionSocket session_;
  uint16_t session_port_ = 0;
  uint64_t reply_counter_ = 1000;
};

TEST_F(ASessionSending, SendsEachDatagramToItsOwnPeerWhenItTurnsFromOneToAnother) {
  PeerSocket pc02, pc03;
  ASSERT_TRUE(pc02.ok() && pc03.ok());
  Start(pc02.port(), pc03.port());
  for (const char* to : {"PC02", "PC03", "PC02", "PC02", "PC03"}) {
    const std::string text = std::string("for ") + to;
    ASSERT_EQ(Send(to, text), kAccepted) << text;
    PeerSocket& meant = std::strcmp(to, "PC02") == 0 ? pc02 : pc03;
    PeerSocket& other = &meant == &pc02 ? pc03 : pc02;
    uint16_t from_port = 0;
    EXPECT_EQ(Opened(meant.Receive(2000, &from_port)), text);
    EXPECT_EQ(from_port, session_port_);
    EXPECT_TRUE(other.Receive(0).empty()) << text;
  }
}

TEST_F(ASessionSending, SendsToAPeerWhosePortWasClosedForAWhile) {
  auto pc02 = std::make_unique<PeerSocket>();
  PeerSocket pc03;
  ASSERT_TRUE(pc02->ok());
  const uint16_t port = pc02->port();
  Start(port, pc03.port());
  ASSERT_EQ(Send("PC02", "first"), kAccepted);
  EXPECT_EQ(Opened(pc02->Receive(2000)), "first");
  // The station is down: the next datagram finds the port closed, and the
  // ICMP message that comes back is left on the session's socket.
  pc02.reset();
  ASSERT_EQ(Send("PC02", "lost"), kAccepted);
  pollfd error{session_.fd(), 0, 0};
  ASSERT_EQ(poll(&error, 1, 2000), 1);
  ASSERT_NE(error.revents & POLLERR, 0);
  // Back on the same port, it gets the next datagram.
  pc02 = std::make_unique<PeerSocket>(port);
  ASSERT_TRUE(pc02->ok());
  EXPECT_EQ(Send("PC02", "again"), kAccepted);
  EXPECT_EQ(Opened(pc02->Receive(2000)), "again");
}

// A peer the socket cannot be connected to (no route to it, a broadcast
// address) gets nothing, and the session goes on from its own port: the
// daemon bound the socket to a port of the system's choice, which a
// socket made unconnected again gives back, and every later datagram of
// the session would leave from another port than the one it is sealed at
// (the peers drop it) and its replies would go there.
TEST_F(ASessionSending, GoesOnFromItsOwnPortAfterAPeerItCannotBeConnectedTo) {
  PeerSocket pc02;
  ASSERT_TRUE(pc02.ok());
  Start(pc02.port(), 9, {255, 255, 255, 255});
  ASSERT_EQ(Send("PC02", "first"), kAccepted);
  EXPECT_EQ(Opened(pc02.Receive(2000)), "first");
  EXPECT_NE(Send("PC03", "nowhere"), kAccepted);
  ASSERT_EQ(Send("PC02", "after"), kAccepted);
  uint16_t from_port = 0;
  uint64_t session_epoch = 0;
  EXPECT_EQ(Opened(pc02.Receive(2000, &from_port), &session_epoch), "after");
  EXPECT_EQ(from_port, session_port_);
  pc02.SendTo(session_port_, Reply("answer", session_epoch, pc02.port()));
  pollfd ready{session_.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 2000), 1);
  std::string taken;
  ASSERT_NO_FATAL_FAILURE(TakePacket(taken));
}

// A UDP socket made in the network namespace `name`, bound to `address`
// on a port of the system's choice (a socket stays in the namespace it was
// made in).
FileDescriptor SocketIn(const std::string& name, const char* address) {
  FileDescriptor made;
  std::thread([&] {
    const FileDescriptor ns(open(testing::NetworkNamespaces::Path(name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns.ok() || setns(ns.get(), CLONE_NEWNET) != 0) return;
    FileDescriptor fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    if (inet_pton(AF_INET, address, &bound.sin_addr) == 1 &&
        bind(fd.get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0) {
      made = std::move(fd);
    }
  }).join();
  return made;
}

uint16_t PortOfSocket(int fd) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  return ntohs(bound.sin_port);
}

// A station listening on every address of a host on two networks (as a
// socket handed over by socket activation is bound), PC02 on one and PC03
// on the other, each with no route to the other network.  Each peer must
// get its datagrams from the station's address on its own network and
// reach the session with its reply; a socket connected once keeps the
// address its first peer's route left from, and PC03 could not answer.
TEST_F(ASessionSending, OnEveryAddressOfAHostOnTwoNetworksReachesEachPeerFromItsOwnNetwork) {
  if (const std::string why = testing::NetworkNamespaces::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  testing::NetworkNamespaces namespaces("tqsess-");
  if (!namespaces.Add("st") || !namespaces.Add("a") || !namespaces.Add("b")) {
    GTEST_SKIP() << "network namespaces cannot be made here (ip netns add failed)";
  }
  ASSERT_TRUE(namespaces.Veth("st", "eth0", "a", "eth0") && namespaces.Veth("st", "eth1", "b", "eth0") &&
              namespaces.Up("st", "eth0", "198.18.1.1/24") && namespaces.Up("st", "eth1", "198.18.2.1/24") &&
              namespaces.Up("a", "eth0", "198.18.1.2/24") && namespaces.Up("b", "eth0", "198.18.2.2/24"));
  FileDescriptor udp = SocketIn(namespaces.Name("st"), "0.0.0.0");
  FileDescriptor pc02 = SocketIn(namespaces.Name("a"), "198.18.1.2");
  FileDescriptor pc03 = SocketIn(namespaces.Name("b"), "198.18.2.2");
  ASSERT_TRUE(udp.ok() && pc02.ok() && pc03.ok());
  session_port_ = PortOfSocket(udp.get());
  StartOn(std::move(udp), {"PC02", PortOfSocket(pc02.get()), {198, 18, 1, 2}},
          {"PC03", PortOfSocket(pc03.get()), {198, 18, 2, 2}});
  struct Turn {
    const char* to;
    int peer;
    const char* station_address;  // on the peer's network
  };
  for (const Turn& turn : {Turn{"PC02", pc02.get(), "198.18.1.1"}, Turn{"PC03", pc03.get(), "198.18.2.1"},
                           Turn{"PC02", pc02.get(), "198.18.1.1"}}) {
    SCOPED_TRACE(turn.to);
    ASSERT_EQ(Send(turn.to, "request"), kAccepted);
    pollfd came{turn.peer, POLLIN, 0};
    ASSERT_EQ(poll(&came, 1, 2000), 1);
    std::vector<uint8_t> bytes(kMaxSealedDatagram);
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t n = recvfrom(turn.peer, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    ASSERT_GT(n, 0);
    bytes.resize(static_cast<size_t>(n));
    std::array<char, INET_ADDRSTRLEN> text{};
    inet_ntop(AF_INET, &from.sin_addr, text.data(), text.size());
    EXPECT_STREQ(text.data(), turn.station_address);
    uint64_t session_epoch = 0;
    ASSERT_EQ(Opened(bytes, &session_epoch), "request");
    // The peer answers where the request came from, as a daemon does.
    const std::vector<uint8_t> reply = ReplyAs(turn.to, "answer", session_epoch, PortOfSocket(turn.peer));
    sendto(turn.peer, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), from_length);
    pollfd ready{session_.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 2000), 1) << "the reply reaches the session";
    std::string taken;
    ASSERT_NO_FATAL_FAILURE(TakePacket(taken));
  }
}

TEST_F(ASessionSending, TakesTheReplyThatWaitsBehindALaterSendsError) {
  auto pc02 = std::make_unique<PeerSocket>();
  PeerSocket pc03;
  ASSERT_TRUE(pc02->ok());
  const uint16_t port = pc02->port();
  Start(port, pc03.port());
  ASSERT_EQ(Send("PC02", "request"), kAccepted);
  uint64_t session_epoch = 0;
  ASSERT_EQ(Opened(pc02->Receive(2000), &session_epoch), "request");
  pc02->SendTo(session_port_, Reply("answer", session_epoch, port));
  pollfd ready{session_.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 2000), 1);
  // The station goes down before the session looks at its socket, and a
  // datagram sent meanwhile finds the port closed: the socket now holds
  // the reply and, reported first, the error of that datagram.
  pc02.reset();
  ASSERT_EQ(Send("PC02", "lost"), kAccepted);
  pollfd error{session_.fd(), 0, 0};
  ASSERT_EQ(poll(&error, 1, 2000), 1);
  ASSERT_NE(error.revents & POLLERR, 0);
  std::string taken;
  ASSERT_NO_FATAL_FAILURE(TakePacket(taken));
  EXPECT_EQ(taken, "answer");
}

TEST_F(ASessionSending, TakesTheReplyOfThePeerItSentTo) {
  PeerSocket pc02, pc03;
  Start(pc02.port(), pc03.port());
  ASSERT_EQ(Send("PC02", "request"), kAccepted);
  uint64_t session_epoch = 0;
  ASSERT_EQ(Opened(pc02.Receive(2000), &session_epoch), "request");
  pc02.SendTo(session_port_, Reply("answer", session_epoch, pc02.port()));
  pollfd ready{session_.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 2000), 1);
  std::string taken;
  ASSERT_NO_FATAL_FAILURE(TakePacket(taken));
  EXPECT_EQ(taken, "answer");
}

}  // namespace
}  // namespace tq
