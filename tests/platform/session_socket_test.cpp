// The session socket's start on what a hello reply handed over.  Any process
// of the user can answer on the device path, so a sequence page that could
// end short of its size is refused before it is mapped (the first counter
// taken from it would be a SIGBUS of the program), and so is a session
// socket that is no datagram socket (a descriptor always ready, waited on,
// makes every wait a busy loop).
#include "platform/session_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <string>

#include "wire/device_frames.h"

namespace tq {
namespace {

using namespace tqnet;

// A hello reply's payload as a daemon with a key and one peer sends it.
Frame HelloReply() {
  Frame reply(kHelloReply);
  StatusInfo info;
  info.state = 1;
  info.session = 1;
  info.station = "PC01";
  PutStatusInfo(reply, info);
  SessionSealing sealing;
  sealing.key_size = 32;
  sealing.key.fill(0x5A);
  sealing.peer_count = 1;
  sealing.peers[0].name = "PC02";
  sealing.peers[0].family = 4;
  sealing.peers[0].port = 9;
  sealing.peers[0].address = {127, 0, 0, 1};
  EXPECT_TRUE(PutSessionSealing(reply, sealing));
  return reply;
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

}  // namespace
}  // namespace tq
