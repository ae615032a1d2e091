// tqpost at a station whose device has as many sessions as it takes: the
// program says why before it reports the missing driver.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/harness.h"
#include "tests/harness/tqpost_screens.h"

namespace tq::harness {
namespace {

// "TQ-NET に接続しているプログラムが多すぎるため、接続できません。"
constexpr char kTooManySessions[] =
    "TQ-NET \x82\xc9\x90\xda\x91\xb1\x82\xb5\x82\xc4\x82\xa2\x82\xe9\x83\x76\x83\x8d\x83\x4f\x83\x89\x83\x80\x82\xaa"
    "\x91\xbd\x82\xb7\x82\xac\x82\xe9\x82\xbd\x82\xdf\x81\x41\x90\xda\x91\xb1\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82"
    "\xf1\x81\x42";
// "TQ-NET ドライバーが組み込まれていません。"
constexpr char kNoDriver[] =
    "TQ-NET \x83h\x83\x89\x83" "C\x83o\x81[\x82\xaa\x91g\x82\xdd\x8d\x9e\x82\xdc\x82\xea\x82\xc4\x82\xa2\x82\xdc\x82"
    "\xb9\x82\xf1\x81" "B";

// A connection that has said hello: a session of the daemon's.
int OpenSession(const std::string& device) {
  // SOCK_SEQPACKET keeps message boundaries, so one send is one hello and one recvmsg takes one
  // reply. SOCK_CLOEXEC keeps a program started later from inheriting the socket, which would hold
  // the connection open after the test closes its end.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, device.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  const unsigned char hello[4] = {1, 0, 0, 0};
  unsigned char reply[64];
  // Room for one passed descriptor, aligned because the CMSG macros read cmsghdr structures in
  // place.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec io{reply, sizeof reply};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // Waiting for the reply, at least 4 bytes starting with 0x81, means the daemon has answered this
  // hello before the caller opens another connection.
  if (send(fd, hello, sizeof hello, MSG_NOSIGNAL) != 4 || recvmsg(fd, &message, MSG_CMSG_CLOEXEC) < 4 ||
      reply[0] != 0x81) {
    close(fd);
    return -1;
  }
  // A descriptor that comes with the reply is this process's own copy. Only the socket is needed
  // here, so the copy is closed at once.
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    int passed;
    std::memcpy(&passed, CMSG_DATA(c), sizeof passed);
    close(passed);
  }
  // The caller owns the socket and must close it; the session lasts while it is open.
  return fd;
}

// The reason stands on standard error, in the terminal's character set as
// everything else the program writes: UTF-8 in a UTF-8 locale.
class DeviceLimit : public ::testing::TestWithParam<bool> {};

TEST_P(DeviceLimit, TqpostBeyondTheSessionLimitSaysWhyBeforeTheDriverMessage) {
  TQ_SKIP_UNLESS_BUILT("tqpost", "tqnetd");
  const bool utf8 = GetParam();
  auto shown = [utf8](const std::string& sjis) { return utf8 ? ShiftJisToUtf8(sjis) : sjis; };
  StationLan lan({.stations = {"PC01"}});
  ASSERT_TRUE(lan.Start());
  std::vector<int> sessions;
  for (int i = 0; i < 32; ++i) {
    sessions.push_back(OpenSession(lan.DevicePath(0)));
    ASSERT_GE(sessions.back(), 0) << lan.DaemonLog(0);
  }
  auto session = lan.OpenTqpost(0, {}, {}, utf8);
  ASSERT_TRUE(session->WaitForExit());
  EXPECT_EQ(session->ExitCode(), 255) << session->Describe();
  const std::string& said = session->RawLog();
  size_t why = said.find(shown(std::string(kTooManySessions) + "\r\n"));
  size_t fatal = said.find(shown(std::string(kNoDriver) + "\r\n"));
  ASSERT_NE(why, std::string::npos) << session->Describe();
  ASSERT_NE(fatal, std::string::npos) << session->Describe();
  EXPECT_LT(why, fatal) << session->Describe();
  EXPECT_NE(lan.DaemonLog(0).find("32 sessions already"), std::string::npos) << lan.DaemonLog(0);

  // A session fewer, and the program starts.
  close(sessions.back());
  sessions.pop_back();
  auto next = lan.OpenTqpost(0, {}, {}, utf8);
  EXPECT_TRUE(next->WaitForText(kMenuPrompt)) << next->Describe();
  for (int fd : sessions) close(fd);
}

INSTANTIATE_TEST_SUITE_P(Locales, DeviceLimit, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Utf8" : "ShiftJis"; });

}  // namespace
}  // namespace tq::harness
