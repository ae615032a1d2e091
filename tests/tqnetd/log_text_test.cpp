// The daemon's log is text: names from other hosts (and from the file
// system) are written escaped, so that the log keeps one line per event,
// is safe on a terminal and stays text to grep.
#include "tqnetd/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "tests/support/station_daemon.h"
#include "tests/tqnetd/test_peer.h"

namespace tq {
namespace {

struct EscapeCase {
  const char* text;
  const char* logged;
};

TEST(LogText, ControlBytesHighBytesAndTheBackslashAreEscaped) {
  const EscapeCase cases[] = {
      {"socket file registered", "socket file registered"},
      {"a\x1b[2Jb", "a\\x1b[2Jb"},
      {"line\nbreak\r", "line\\x0abreak\\x0d"},
      {"\x83\x65\x83\x58\x83\x67", "\\x83e\\x83X\\x83g"},  // Shift-JIS: its second bytes may be ASCII
      {"\xe3\x81\x82", "\\xe3\\x81\\x82"},                              // UTF-8
      {"del\x7f", "del\\x7f"},
      {"\xff", "\\xff"},
      {"D:\\MBOX\\x41", "D:\\\\MBOX\\\\x41"},  // so an escape is never a name's own text
  };
  for (const EscapeCase& c : cases) {
    std::array<char, station::LogLimiter::kLineSize> out;
    station::EscapeLogText(c.text, out.data(), out.size());
    EXPECT_STREQ(out.data(), c.logged) << c.text;
  }
}

TEST(LogText, AnEscapeThatDoesNotFitIsLeftOutWhole) {
  char out[8];
  station::EscapeLogText("abcd\x8a\x9f", out, sizeof out);
  EXPECT_STREQ(out, "abcd");
  station::EscapeLogText("abc\x8a", out, sizeof out);
  EXPECT_STREQ(out, "abc\\x8a");
}

}  // namespace
}  // namespace tq

#if defined(TQNETD_BINARY)

namespace tq {
namespace {

using testing::FreeUdpPort;
using testing::PlainDatagram;
using testing::StationDaemon;
using testing::TestPeer;

// What a peer sends in its socket names reaches the log only as escapes:
// every byte of the log is printable ASCII or a line end.
TEST(LogText, NamesFromTheWireReachTheLogEscaped) {
  TestPeer peer;
  StationDaemon daemon(TQNETD_BINARY, "PC01", FreeUdpPort(), {"--peer", peer.PeerSetting("PC02")});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Log();
  // Nobody registered these sockets: the drop is logged with their names.
  peer.SendTo(daemon.port(), PlainDatagram("PC02", "PC01", "\x83\x65\x83\x58\x1b[2J", "\xe3\x81\x82\x07", "x"));
  ASSERT_TRUE(daemon.WaitForLog("nobody registered")) << daemon.Log();
  const std::string log = daemon.Log();
  EXPECT_TRUE(std::all_of(log.begin(), log.end(),
                          [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7F); }))
      << log;
  EXPECT_NE(log.find("PC02:\\xe3\\x81\\x82\\x07 for PC01:\\x83e\\x83X\\x1b[2J"), std::string::npos) << log;
}

}  // namespace
}  // namespace tq

#endif  // TQNETD_BINARY
