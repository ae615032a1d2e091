// The device server in this process: a client that says hello and
// registers "file", and what the server makes of the packets it is to hand
// that client.
#include "tqnetd/device_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "platform/device_socket.h"
#include "tests/support/scratch_dir.h"
#include "wire/device_frames.h"

namespace tq::station {
namespace {

using tqnet::Packet;

using Delivery = DeviceServer::Delivery;

class NoRoute : public PacketRouter {
 public:
  int16_t Route(const Packet&) override { return tqnet::kRefused; }
};

class DeviceServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    DeviceSettings settings;
    settings.path = scratch_ / "tqnet";
    settings.station = "PC01";
    std::string error;
    ASSERT_TRUE(server_.Open(settings, error)) << error;
    ASSERT_TRUE(server_.Publish(error)) << error;
    client_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, settings.path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval limit{5, 0};
    setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    server_.Accept();

    // Hello: the reply carries the shared page, which this test lets go.
    ASSERT_TRUE(Exchange(tqnet::Frame(tqnet::kHello)));
    ASSERT_EQ(GetWord(answer_.data()), tqnet::kHelloReply);
    // Register "file" for the session of this very connection (id 0).
    std::array<uint8_t, tqnet::kCommandHeadSize + kSocketNameSize> command{};
    tqnet::PutCommandHead(command.data(), 0, tqnet::kRegister);
    std::memcpy(command.data() + tqnet::kCommandHeadSize, "file", 4);
    tqnet::Frame frame(tqnet::kCommand);
    frame.size = 0;
    ASSERT_TRUE(frame.Append(command.data(), command.size()));
    ASSERT_TRUE(Exchange(frame));
    ASSERT_EQ(GetWord(answer_.data()), tqnet::kResult);
    ASSERT_EQ(GetWord(answer_.data() + tqnet::kFrameHeadSize), uint16_t(tqnet::kAccepted));
  }
  void TearDown() override {
    if (client_ >= 0) close(client_);
  }

  // Sends a frame, lets the server serve it, and takes its answer.
  bool Exchange(const tqnet::Frame& frame) {
    if (send(client_, frame.bytes.data(), frame.size, MSG_NOSIGNAL) != ssize_t(frame.size)) return false;
    std::vector<int> fds;
    server_.ClientFds(fds);
    for (int fd : fds) server_.Serve(fd);
    return Receive(0) >= ssize_t(tqnet::kFrameHeadSize);
  }
  // One frame from the server (descriptors passed along are closed).
  ssize_t Receive(int flags) {
    iovec io{answer_.data(), answer_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = recvmsg(client_, &message, flags);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); n >= 0 && c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_type == SCM_RIGHTS) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        close(fd);
      }
    }
    return n;
  }

  testing::ScratchDir scratch_;
  NoRoute router_;
  DeviceServer server_{router_};
  int client_ = -1;
  std::array<uint8_t, tqnet::kMaxFrame> answer_{};
};

// A packet no client could be shown is malformed, not a sign of a client
// that does not keep up, whoever registered its socket; nothing reaches
// the client.  A sound packet to the same socket is delivered (the
// fixture's client does take packets).
TEST_F(DeviceServerTest, MalformedPacketIsNotBusy) {
  static const uint8_t kMessage[kMaxMessage + 1] = {'h', 'i', '!'};
  struct Case {
    const char* what;
    const char* socket;
    size_t length;
    const uint8_t* message;
    Delivery expected;
  };
  const Case cases[] = {
      {"longer than any station carries", "file", kMaxMessage + 1, kMessage, Delivery::kMalformed},
      {"its message missing", "file", 10, nullptr, Delivery::kMalformed},
      {"for a socket nobody registered", "mail", kMaxMessage + 1, kMessage, Delivery::kMalformed},
      {"the longest a station carries", "file", kMaxMessage, kMessage, Delivery::kDelivered},
      {"a sound one for nobody", "mail", 3, kMessage, Delivery::kUnbound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Packet packet;
    packet.source_station = "PC02";
    packet.destination_station = "PC01";
    packet.destination_socket = c.socket;
    packet.source_socket = "fserv";
    packet.message = c.message;
    packet.length = c.length;
    EXPECT_EQ(server_.Deliver(packet), c.expected);
    ssize_t n = Receive(MSG_DONTWAIT);
    if (c.expected == Delivery::kDelivered) {
      ASSERT_EQ(n, ssize_t(tqnet::kFrameHeadSize + kPacketHeaderSize + c.length));
      EXPECT_EQ(GetWord(answer_.data()), tqnet::kPacket);
      EXPECT_EQ(GetWord(answer_.data() + tqnet::kFrameHeadSize + kHeaderLengthOffset), c.length);
    } else {
      EXPECT_LT(n, 0) << "the client was sent a frame";
    }
  }
}

// A client has no descriptor to pass: a frame that carries one ends its
// connection (and with it the session's registration) unanswered, while
// the same frame without one is answered.
TEST_F(DeviceServerTest, AFrameWithADescriptorEndsTheConnection) {
  ASSERT_TRUE(Exchange(tqnet::Frame(tqnet::kStatus)));
  EXPECT_EQ(GetWord(answer_.data()), tqnet::kStatusReply);

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_TRUE(tqnet::SendFrame(client_, tqnet::Frame(tqnet::kStatus), pipe_fds[0]));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  std::vector<int> fds;
  server_.ClientFds(fds);
  ASSERT_EQ(fds.size(), 1u);
  server_.Serve(fds[0]);
  server_.ClientFds(fds);
  EXPECT_TRUE(fds.empty());
  EXPECT_EQ(Receive(0), 0) << "the connection was answered, not ended";
  Packet packet;
  packet.destination_socket = "file";
  packet.message = answer_.data();
  packet.length = 1;
  EXPECT_EQ(server_.Deliver(packet), Delivery::kUnbound);
}

}  // namespace
}  // namespace tq::station
