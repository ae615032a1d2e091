// The device serves a client in bounded rounds: one that sends frames
// without pause gets a share of the event loop, not all of it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "wire/device_frames.h"
#include "tqnetd/device_server.h"
#include "tests/support/scratch_dir.h"

namespace tq::station {
namespace {

using tqnet::Packet;

class NoRouter : public PacketRouter {
 public:
  int16_t Route(const Packet&) override { return tqnet::kRefused; }
};

// Frames waiting on the client's side, without taking them.
size_t RepliesWaiting(int fd) {
  size_t count = 0;
  std::vector<uint8_t> buffer(tqnet::kMaxFrame);
  while (recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) ++count;
  return count;
}

TEST(DeviceRound, AClientThatSendsWithoutPauseIsServedInBoundedRounds) {
  struct Case {
    const char* what;
    std::vector<uint8_t> frame;
  } cases[] = {
      {"status queries", {2, 0, 0, 0}},
      // start card, for the connection's own (absent) session: a result
      {"commands", {3, 0, 0, 0, 0, 0, 0, 0, 4, 0}},
      // a command too short to hold its kind: "not understood"
      {"malformed commands", {3, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScratchDir directory{"/tmp"};
    ASSERT_TRUE(directory.Made());
    NoRouter router;
    DeviceServer server(router);
    DeviceSettings settings;
    settings.path = directory / "device";
    settings.station = "PC01";
    std::string error;
    ASSERT_TRUE(server.Open(settings, error)) << error;
    ASSERT_TRUE(server.Publish(error)) << error;

    int client = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, settings.path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    pollfd ready{server.listen_fd(), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 5000), 1);
    server.Accept();
    std::vector<int> fds;
    server.ClientFds(fds);
    ASSERT_EQ(fds.size(), 1u);

    constexpr size_t kQueued = 100;
    for (size_t i = 0; i < kQueued; ++i) {
      ASSERT_EQ(send(client, c.frame.data(), c.frame.size(), 0), ssize_t(c.frame.size())) << i;
    }
    server.Serve(fds[0]);
    const size_t first_round = RepliesWaiting(client);
    EXPECT_GT(first_round, 0u);
    EXPECT_LT(first_round, kQueued);  // the rest wait for the next round
    size_t answered = first_round;
    for (int round = 0; round < 10 && answered < kQueued; ++round) {
      server.Serve(fds[0]);
      answered += RepliesWaiting(client);
    }
    EXPECT_EQ(answered, kQueued);
    close(client);
    server.Close();
  }
}

}  // namespace
}  // namespace tq::station
