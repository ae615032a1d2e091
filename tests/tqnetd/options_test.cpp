/*
 * Runs ParseOptions on command lines and configuration files and checks the fields it fills or the
 * error text it leaves. OptionsTest carries the outcome of the latest parse in options and error,
 * and the table of mistakes goes through the same Parse. HomeIs and OwnSocket change what a parse
 * finds around it, the HOME variable and the open descriptors, and undo that when they go out of
 * scope, so they have to outlive the Parse call that depends on them. Other tests walk
 * OptionTable() to hold its rows to their rules, and compare the usage text as a whole.
 */
#include "tqnetd/options.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/station_daemon.h"

namespace tq::station {
namespace {

using testing::ScratchDir;

// GoogleTest builds a new fixture for each test, so the directory, options and error are not
// shared between tests. Within one test, options and error tell only of the last Parse.
class OptionsTest : public ::testing::Test {
 protected:
  // Takes the arguments without the program name and puts "tqnetd" in front, where argv[0]
  // belongs. Both results are reset first, so a test can parse several times and a field set by an
  // earlier call cannot make a later check pass.
  bool Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "tqnetd");
    std::vector<const char*> argv;
    // The pointers refer to the strings in args, so the program name has to be inserted before
    // this loop: a later insertion would move the strings and leave argv dangling.
    for (const auto& a : args) argv.push_back(a.c_str());
    options = StationOptions{};
    error.clear();
    return ParseOptions(static_cast<int>(argv.size()), argv.data(), options, error);
  }
  // Uses one fixed name, so a second call in a test replaces the first file's text, and errors can
  // be searched for "tqnetd.conf". The stream is a temporary: it is flushed and closed at the end
  // of its statement, before the path is handed to a parse.
  std::string WriteConfig(const std::string& text) {
    std::string path = dir / "tqnetd.conf";
    std::ofstream(path) << text;
    return path;
  }
  // Reads the address as IPv4, so it is meant for endpoints of that family. The port is stored in
  // network byte order and has to be converted before it is compared with a plain number.
  static uint16_t Port(const Endpoint& e) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(e.address).sin_port);
  }

  ScratchDir dir;
  StationOptions options;
  std::string error;
};

// Mixes the two spellings of an option, "--peer VALUE" and "--peer=VALUE". In
// "--peer=PC03=localhost:4003" only the first "=" ends the option's name; the second belongs to
// the value and parts the peer's name from its address. Peers keep the order in which they were
// given.
TEST_F(OptionsTest, TheFullCommandLine) {
  ASSERT_TRUE(Parse({"--station", "PC01", "--listen", "127.0.0.1:4001", "--peer",
                     "PC02=127.0.0.1:4002", "--peer=PC03=localhost:4003", "--mailbox", dir.path(),
                     "--device", dir / "dev", "--tick-ms", "5", "--stopped", "--key-file",
                     dir / "lan.key"}))
      << error;
  EXPECT_EQ(options.station, "PC01");
  EXPECT_EQ(Port(options.listen), 4001);
  ASSERT_EQ(options.peers.size(), 2u);
  EXPECT_EQ(options.peers[0].name, "PC02");
  EXPECT_EQ(Port(options.peers[0].endpoint), 4002);
  EXPECT_EQ(options.peers[1].name, "PC03");
  EXPECT_EQ(Port(options.peers[1].endpoint), 4003);
  EXPECT_EQ(options.mailbox, dir.path());
  EXPECT_EQ(options.device, dir / "dev");
  EXPECT_EQ(options.tick_ms, 5u);
  EXPECT_TRUE(options.stopped);
  EXPECT_EQ(options.key_file, dir / "lan.key");
}

// Gives just the station, a listening address and the mailbox; everything checked below was left
// unsaid on the command line.
TEST_F(OptionsTest, DefaultsForTheOptionalSettings) {
  ASSERT_TRUE(Parse({"--station", "PC01", "--listen", "127.0.0.1:4001", "--mailbox", dir.path()}))
      << error;
  EXPECT_EQ(options.tick_ms, 55u);
  EXPECT_FALSE(options.stopped);
  EXPECT_TRUE(options.peers.empty());
  EXPECT_TRUE(options.key_file.empty()) << "no key unless one is named";
  EXPECT_FALSE(options.device.empty());
  // Only the last seven characters, the length of "/device", are compared, because the directory
  // in front depends on the environment and the user id.
  EXPECT_EQ(options.device.substr(options.device.size() - 7), "/device");
  EXPECT_EQ(options.max_mail_size, 10u << 20);
  EXPECT_EQ(options.disk_reserve, 64u << 20);
}

// The suffixes are powers of 1024: 512K is 512 * 1024 = 524288 bytes and 1G is 1073741824. The
// second parse names no file, so its figures come from the command line alone; 100000 is taken as
// plain bytes, and a reserve of 0 is a valid setting.
TEST_F(OptionsTest, TheFileServiceBoundsInBytesOrBinaryMultiples) {
  std::string config = WriteConfig("max-mail-size = 512K\ndisk-reserve = 1G\n");
  ASSERT_TRUE(Parse({"--station", "PC01", "--listen", "127.0.0.1:4001", "--mailbox", dir.path(),
                     "--config", config}))
      << error;
  EXPECT_EQ(options.max_mail_size, 512u << 10);
  EXPECT_EQ(options.disk_reserve, uint64_t(1) << 30);
  ASSERT_TRUE(Parse({"--station", "PC01", "--listen", "127.0.0.1:4001", "--mailbox", dir.path(),
                     "--max-mail-size", "100000", "--disk-reserve=0"}))
      << error;
  EXPECT_EQ(options.max_mail_size, 100000u);
  EXPECT_EQ(options.disk_reserve, 0u);
}

// The file also holds what a reader has to get past: "#" and ";" comments, an empty line, and one
// line ending in "\r\n" whose carriage return must not end up in the peer's address.
TEST_F(OptionsTest, TheConfigurationFileAndTheCommandLineOverIt) {
  std::string config = WriteConfig(
      "# a station\n"
      "station = PC01\n"
      "listen = 127.0.0.1:4001\n"
      "\n"
      "; peers\n"
      "peer = PC02=127.0.0.1:4002\r\n"
      "peer = PC03=127.0.0.1:4003\n"
      "mailbox = " + dir.path() + "\n"
      "tick-ms = 20\n"
      "key-file = /etc/tq/lan.key\n"
      "stopped = yes\n");
  // --tick-ms stands before --config on purpose: settings applied simply in the order of the
  // arguments would let the file's 20 replace the 7. "--stopped=no" shows that a flag can also be
  // turned off again over a file's "yes".
  ASSERT_TRUE(Parse({"--tick-ms", "7", "--config", config, "--peer", "PC04=127.0.0.1:4004",
                     "--stopped=no"}))
      << error;
  EXPECT_EQ(options.station, "PC01");
  EXPECT_EQ(options.tick_ms, 7u) << "the command line wins, wherever --config stands";
  EXPECT_EQ(options.key_file, "/etc/tq/lan.key");
  EXPECT_FALSE(options.stopped);
  // Peers add up where single settings are replaced: two come from the file and one from the
  // command line, which lands after them at index 2.
  ASSERT_EQ(options.peers.size(), 3u);
  EXPECT_EQ(options.peers[2].name, "PC04");
}

// The longest name allowed, for the station and for a peer; the table of mistakes has the refused
// names of nine characters.
TEST_F(OptionsTest, EightCharactersFillAStationName) {
  ASSERT_TRUE(Parse({"--station", "STATION8", "--listen", "127.0.0.1:4001", "--peer", "ABCDEFGH=127.0.0.1:4002",
                     "--mailbox", dir.path()}))
      << error;
  EXPECT_EQ(options.station, "STATION8");
  EXPECT_EQ(options.peers.at(0).name, "ABCDEFGH");
}

// Sets HOME for one test and puts the old value back.
class HomeIs {
 public:
  // The old value is copied into a string before setenv, because the pointer from getenv may no
  // longer be valid once the environment changes. A null home removes the variable instead of
  // setting it.
  explicit HomeIs(const char* home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (home != nullptr) {
      setenv("HOME", home, 1);
    } else {
      unsetenv("HOME");
    }
  }
  ~HomeIs() {
    if (old_) {
      setenv("HOME", old_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  // Empty when HOME was not set at all, which the destructor restores by unsetting it; an empty
  // string would be a different state.
  std::optional<std::string> old_;
};

// Every path setting takes a leading "~/" as the home directory, on the
// command line (--key-file=~/..., which no shell expands) as in the file.
TEST_F(OptionsTest, ALeadingTildeOfAPathIsTheHomeDirectory) {
  HomeIs home(dir.path().c_str());
  // The mailbox has to exist, since a path that is not a directory is refused. The key file and
  // the device socket are not created here, and the parse succeeds without them.
  ASSERT_EQ(mkdir((dir / "mail").c_str(), 0700), 0);
  std::ofstream(dir / "tq.conf") << "station = PC01\nlisten = 127.0.0.1:4001\n"
                                     "mailbox = ~/mail\nkey-file = ~/.config/tqnet/lan.key\n";
  ASSERT_TRUE(Parse({"--config=~/tq.conf", "--device=~/run/device"})) << error;
  EXPECT_EQ(options.mailbox, dir / "mail");
  EXPECT_EQ(options.key_file, dir / ".config/tqnet/lan.key");
  EXPECT_EQ(options.device, dir / "run/device");

  // Only at the start: a "~" further on is a name like any other.
  ASSERT_TRUE(Parse({"--station", "PC01", "--listen", "127.0.0.1:4001", "--mailbox", "~", "--key-file",
                     dir / "a~/lan.key"}))
      << error;
  // A "~" alone, with no slash after it, is the home directory too.
  EXPECT_EQ(options.mailbox, dir.path());
  EXPECT_EQ(options.key_file, dir / "a~/lan.key");
}

// With HOME unset, the expansion has to fall back on the pw_dir of the user running the test. The
// entry is looked up first, because without a home directory in it there is nothing to compare
// with and the test is skipped.
TEST_F(OptionsTest, WithoutHomeTheTildeIsThePasswordFilesHome) {
  const passwd* entry = getpwuid(getuid());
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0') {
    GTEST_SKIP() << "this user has no entry in the password file";
  }
  HomeIs home(nullptr);
  ASSERT_TRUE(Parse({"--station", "PC01", "--listen", "127.0.0.1:4001", "--mailbox", dir.path(),
                     "--key-file", "~/lan.key"}))
      << error;
  EXPECT_EQ(options.key_file, std::string(entry->pw_dir) + "/lan.key");
}

// One faulty command line. The name becomes part of the test's name, so it has to be unique and
// made of letters and digits only.
struct Mistake {
  const char* name;
  std::vector<std::string> args;  // "$MB" stands for an existing directory
  const char* message;            // part of the explanation
};

class OptionMistakes : public OptionsTest, public ::testing::WithParamInterface<Mistake> {};

// The placeholder is replaced here and not in the table, because the table is built before any
// fixture, and so before any scratch directory, exists. Only an argument that is exactly "$MB" is
// replaced, not one that contains it.
TEST_P(OptionMistakes, AreExplained) {
  std::vector<std::string> args = GetParam().args;
  for (auto& a : args) {
    if (a == "$MB") a = dir.path();
  }
  EXPECT_FALSE(Parse(args));
  EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
}

// A complete command line that would parse, so that what a row adds after it is the only mistake.
// A row may repeat an option: in PortZero the second --listen is the faulty one, and it must be
// examined although a good one came before.
#define BASE "--station", "PC01", "--listen", "127.0.0.1:4001", "--mailbox", "$MB"
// Rows about something left out, and MailboxMissing, spell out their arguments, because BASE would
// supply the missing part. The messages are fragments, so the wording around them can change
// without breaking a row.
const Mistake kMistakes[] = {
    {"NoStation", {"--listen", "127.0.0.1:4001", "--mailbox", "$MB"}, "no station name"},
    {"NoListen", {"--station", "PC01", "--mailbox", "$MB"}, "no listening address"},
    {"NoMailbox", {"--station", "PC01", "--listen", "127.0.0.1:4001"}, "no mailbox"},
    {"MailboxMissing", {"--station", "PC01", "--listen", "127.0.0.1:4001", "--mailbox", "/no/such"},
     "not a directory"},
    {"PortZero", {BASE, "--listen", "127.0.0.1:0"}, "from 1 to 65535"},
    {"PortTooLarge", {BASE, "--listen", "127.0.0.1:65536"}, "from 1 to 65535"},
    {"PortNotANumber", {BASE, "--listen", "127.0.0.1:http"}, "from 1 to 65535"},
    {"NoPort", {BASE, "--listen", "127.0.0.1"}, "no port"},
    {"NoHost", {BASE, "--listen", ":4001"}, "no host"},
    {"UnknownOption", {BASE, "--verbose"}, "unknown option"},
    {"MissingValue", {BASE, "--tick-ms"}, "needs a value"},
    {"Positional", {BASE, "extra"}, "unexpected argument"},
    {"PeerWithoutName", {BASE, "--peer", "127.0.0.1:4002"}, "NAME=HOST:PORT"},
    {"PeerIsSelf", {BASE, "--peer", "PC01=127.0.0.1:4002"}, "this station itself"},
    {"PeerTwice", {BASE, "--peer", "PC02=127.0.0.1:4002", "--peer", "PC02=127.0.0.1:4003"},
     "named twice"},
    {"PeerOtherFamily", {BASE, "--peer", "PC02=[::1]:4002"}, "family"},
    {"StationTooLong", {BASE, "--station", "ABCDEFGHIJKLMNOP"}, "1 to 8"},
    // TQPOST.CFG names a machine in at most 8 bytes: tqpost could never
    // start at, nor send to, a station of 9.
    {"StationOfNine", {BASE, "--station", "STATION09"}, "TQPOST.CFG names machines in 8"},
    {"PeerOfNine", {BASE, "--peer", "STATION09=127.0.0.1:4002"}, "1 to 8"},
    {"StationWithBlank", {BASE, "--station", "PC 01"}, "1 to 8"},
    {"TildeOfAnotherUser", {BASE, "--key-file", "~bob/lan.key"}, "only a leading ~/"},
    {"TickZero", {BASE, "--tick-ms", "0"}, "tick-ms"},
    {"StoppedNotABoolean", {BASE, "--stopped=maybe"}, "yes or no"},
    {"ConfigMissing", {BASE, "--config", "/no/such/file"}, "cannot read"},
    {"KeyFileEmpty", {BASE, "--key-file="}, "key file path is empty"},
    {"MailSizeTooSmall", {BASE, "--max-mail-size", "1000"}, "max-mail-size"},
    {"MailSizeTooLarge", {BASE, "--max-mail-size", "3G"}, "max-mail-size"},
    {"MailSizeUnit", {BASE, "--max-mail-size", "4MB"}, "max-mail-size"},
    {"ReserveNotANumber", {BASE, "--disk-reserve", "lots"}, "disk-reserve"},
};
#undef BASE

// Names each case after its row instead of its index, so a failure shows which mistake it was and
// adding a row does not rename the others.
INSTANTIATE_TEST_SUITE_P(Table, OptionMistakes, ::testing::ValuesIn(kMistakes),
                         [](const auto& info) { return std::string(info.param.name); });

// A socket of this process, closed with the test.
class OwnSocket {
 public:
  // The port stays 0 in the address, which makes the kernel choose a free one, so tests do not
  // collide over a fixed number. With bound false the socket is open but has no port.
  OwnSocket(int type, bool bound) : fd_(socket(AF_INET, type, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bound) bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~OwnSocket() { close(fd_); }
  int fd() const { return fd_; }
  // Asks the kernel for the port it chose; a socket that was not bound gives 0.
  uint16_t port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

 private:
  int fd_;
};

TEST_F(OptionsTest, AnInheritedSocketStandsForTheListeningAddress) {
  OwnSocket udp(SOCK_DGRAM, true);
  // The constructor does not report a failed bind; a port of 0 would show it here, before the
  // parse is blamed.
  ASSERT_NE(udp.port(), 0);
  ASSERT_TRUE(Parse({"--station", "PC01", "--listen-fd", std::to_string(udp.fd()), "--peer",
                     "PC02=127.0.0.1:4002", "--mailbox", dir.path()}))
      << error;
  EXPECT_EQ(options.listen_fd, udp.fd());
  // No --listen was given, so both the address and its text must have been read from the socket
  // itself.
  EXPECT_EQ(Port(options.listen), udp.port());
  EXPECT_EQ(options.listen.text, "127.0.0.1:" + std::to_string(udp.port()));
  EXPECT_EQ(options.peers.size(), 1u) << "a peer of the socket's family is taken";
}

// Each case fails a different condition. The directory is an open descriptor but no socket, the
// TCP socket is bound but of the wrong type, and the unbound one is UDP without a port. Descriptor
// 2 is below the range because 0 to 2 are the standard streams. The last case has a good socket
// and fails only because --listen is given as well.
TEST_F(OptionsTest, AnInheritedDescriptorThatIsNoBoundUdpSocketIsRefused) {
  OwnSocket tcp(SOCK_STREAM, true), unbound(SOCK_DGRAM, false), udp(SOCK_DGRAM, true);
  int file = open(dir.path().c_str(), O_RDONLY);
  struct Case {
    std::vector<std::string> listen;
    const char* message;
  } cases[] = {
      {{"--listen-fd", std::to_string(file)}, "not an open socket"},
      {{"--listen-fd", "1000"}, "not an open socket"},
      {{"--listen-fd", std::to_string(tcp.fd())}, "not a UDP socket"},
      {{"--listen-fd", std::to_string(unbound.fd())}, "not bound to a port"},
      {{"--listen-fd", "2"}, "from 3 to 65535"},
      {{"--listen-fd", std::to_string(udp.fd()), "--listen", "127.0.0.1:4001"}, "not both"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"--station", "PC01", "--mailbox", dir.path()};
    args.insert(args.end(), c.listen.begin(), c.listen.end());
    EXPECT_FALSE(Parse(args)) << c.listen[1];
    EXPECT_NE(error.find(c.message), std::string::npos) << c.listen[1] << ": " << error;
  }
  close(file);
}

// Every setting, once from the command line and once from a file: each is
// known in both places and lands in its own field.
struct EveryKey {
  const char* key;
  std::string value;  // "$D" stands for the test's directory
  bool flag;          // on the command line without a value ("yes" in a file)
  // Tells whether the value arrived in the field meant for it; the directory is passed in so that
  // values with "$D" can be compared in their expanded form.
  std::function<bool(const StationOptions&, const std::string& dir)> landed;
};

TEST_F(OptionsTest, EveryKeyIsTakenFromTheCommandLineAndFromAFile) {
  // Stays open for the whole loop, because the listen-fd case is parsed twice and the descriptor
  // must be a bound socket both times.
  OwnSocket udp(SOCK_DGRAM, true);
  ASSERT_EQ(mkdir((dir / "mail").c_str(), 0700), 0);
  const std::vector<EveryKey> cases = {
      {"station", "PC09", false, [](auto& o, auto&) { return o.station == "PC09"; }},
      {"listen", "127.0.0.1:4009", false, [](auto& o, auto&) { return Port(o.listen) == 4009; }},
      {"listen-fd", std::to_string(udp.fd()), false,
       [&](auto& o, auto&) { return o.listen_fd == udp.fd() && Port(o.listen) == udp.port(); }},
      {"peer", "PC02=127.0.0.1:4002", false,
       [](auto& o, auto&) { return o.peers.size() == 1 && o.peers[0].name == "PC02"; }},
      {"mailbox", "$D/mail", false, [](auto& o, auto& d) { return o.mailbox == d + "/mail"; }},
      {"device", "$D/dev", false, [](auto& o, auto& d) { return o.device == d + "/dev"; }},
      {"key-file", "$D/lan.key", false, [](auto& o, auto& d) { return o.key_file == d + "/lan.key"; }},
      {"tick-ms", "9", false, [](auto& o, auto&) { return o.tick_ms == 9; }},
      {"max-mail-size", "2K", false, [](auto& o, auto&) { return o.max_mail_size == 2048; }},
      {"disk-reserve", "1M", false, [](auto& o, auto&) { return o.disk_reserve == 1u << 20; }},
      {"stopped", "yes", true, [](auto& o, auto&) { return o.stopped; }},
      {"on-mail", "notify 'new mail'", false, [](auto& o, auto&) { return o.on_mail == "notify 'new mail'"; }},
      {"drop", "0.5", false, [](auto& o, auto&) { return o.faults.drop == 0.5; }},
      {"dup", "0.25", false, [](auto& o, auto&) { return o.faults.duplicate == 0.25; }},
      {"delay", "10:5", false,
       [](auto& o, auto&) { return o.faults.delay_ms == 10 && o.faults.jitter_ms == 5; }},
      {"seed", "42", false, [](auto& o, auto&) { return o.faults.seed == uint64_t(42); }},
      {"staging-age", "2", false, [](auto& o, auto&) { return o.staging_age_seconds == 2u; }},
  };
  for (const EveryKey& c : cases) {
    std::string value = c.value;
    // Searching backwards from position 0 can match only at the start, so this is a test for a
    // prefix. "$D/mail" becomes the scratch directory followed by "/mail".
    if (value.rfind("$D", 0) == 0) value = dir.path() + value.substr(2);
    // The settings every run needs, less the one under test (and --listen
    // when a socket stands for it).
    std::vector<std::pair<std::string, std::string>> base = {
        {"station", "PC01"}, {"listen", "127.0.0.1:4001"}, {"mailbox", dir.path()}};
    std::vector<std::string> args;
    for (const auto& [key, v] : base) {
      // For "station" this leaves --listen and --mailbox, and the value under test is the only
      // station name. For "listen-fd" the listen entry goes as well, since the two together are
      // refused.
      if (key == c.key || (key == "listen" && std::string(c.key) == "listen-fd")) continue;
      args.insert(args.end(), {"--" + key, v});
    }
    std::vector<std::string> line = args;
    line.push_back(std::string("--") + c.key);
    // A flag is given bare here, as "--stopped", while the file below always needs a value and
    // gets "stopped = yes".
    if (!c.flag) line.push_back(value);
    ASSERT_TRUE(Parse(line)) << c.key << ": " << error;
    EXPECT_TRUE(c.landed(options, dir.path())) << "--" << c.key;

    // Starts again from args and not from line, so the setting under test reaches the second parse
    // through the file alone.
    std::vector<std::string> file = args;
    file.insert(file.end(), {"--config", WriteConfig(std::string(c.key) + " = " + value + "\n")});
    ASSERT_TRUE(Parse(file)) << c.key << ": " << error;
    EXPECT_TRUE(c.landed(options, dir.path())) << c.key << " in a file";
  }
  // A new row of the table needs its case here.
  for (const OptionSpec& row : OptionTable()) {
    if (row.apply == nullptr) continue;  // config and help: the command line's own
    bool tested = false;
    for (const EveryKey& c : cases) tested = tested || std::string(c.key) == row.key;
    EXPECT_TRUE(tested) << row.key << " has no case in this test";
  }
}

TEST(OptionTable, KeysAreNamedOnceAndWhatHelpShowsHasAHelpText) {
  std::set<std::string> keys;
  for (const OptionSpec& row : OptionTable()) {
    // insert reports false in second when the key was already in the set, which is how a repeated
    // key is found.
    EXPECT_TRUE(keys.insert(row.key).second) << row.key << " twice";
    if (row.section != OptionSection::kHidden) {
      EXPECT_NE(row.help[0], '\0') << row.key;
    }
    // Comparing the two truth values demands both directions: a flag must have an empty argument
    // text, and a row that takes a value must have one to show.
    EXPECT_EQ(row.takes == Takes::kFlag, row.argument[0] == '\0') << row.key;
  }
}

// Neither file is a complete configuration, so the error must be about the line itself and not
// about the settings still missing. The first file lacks the "=" on its second line, hence the
// ":2" after the file's name.
TEST_F(OptionsTest, MistakesInTheConfigurationFileNameTheLine) {
  std::string config = WriteConfig("station = PC01\nlisten 127.0.0.1:4001\n");
  EXPECT_FALSE(Parse({"--config", config}));
  EXPECT_NE(error.find("tqnetd.conf:2"), std::string::npos) << error;
  config = WriteConfig("colour = blue\n");
  EXPECT_FALSE(Parse({"--config", config}));
  EXPECT_NE(error.find("unknown setting 'colour'"), std::string::npos) << error;
}

// A file that names a new-mail hook names a command the daemon runs as its
// user: others may not be able to write it.
TEST_F(OptionsTest, AHookIsTakenOnlyFromAFileOthersCannotWrite) {
  // The write bits of group and others (octal 022) decide, and only when a hook is named: 0644 has
  // neither and is taken, 0664 has the group's and 0646 the others', and both are refused. Read
  // permission does not matter, and 0666 is accepted without a hook.
  struct Case {
    mode_t mode;
    bool hook;
    bool taken;
  };
  const Case cases[] = {
      {0600, true, true}, {0644, true, true},  {0640, true, true},    {0664, true, false},
      {0646, true, false}, {0666, true, false}, {0666, false, true},  // no command in it
  };
  for (const Case& c : cases) {
    std::string config = WriteConfig(std::string("station = PC01\nlisten = 127.0.0.1:4001\nmailbox = ") +
                                     dir.path() + "\n" + (c.hook ? "on-mail = /bin/true\n" : ""));
    // The mode is set after every write, because a new file's mode depends on the umask and
    // rewriting an existing file keeps the mode of the case before.
    ASSERT_EQ(chmod(config.c_str(), c.mode), 0);
    EXPECT_EQ(Parse({"--config", config}), c.taken) << std::oct << c.mode << " " << c.hook << ": " << error;
    if (!c.taken) {
      EXPECT_NE(error.find("others may write"), std::string::npos) << error;
      EXPECT_NE(error.find("tqnetd.conf"), std::string::npos) << error;
    }
  }
}

// A true result therefore does not mean that station, address and mailbox are present: a caller
// has to look at help before it uses the other fields.
TEST_F(OptionsTest, HelpNeedsNothingElse) {
  EXPECT_TRUE(Parse({"--help"}));
  EXPECT_TRUE(options.help);
}

// The whole text of --help, byte for byte: whoever adds an option writes its
// line here too.
TEST(UsageText, IsExactlyThisText) {
  // Written out by hand and not assembled from OptionTable(), so a change in wording, order or
  // column alignment shows up as a difference.
  const char* const kUsage =
      "usage: tqnetd --station NAME (--listen HOST:PORT | --listen-fd N)\n"
      "              [--peer NAME=HOST:PORT ...]\n"
      "              --mailbox DIR [--key-file FILE] [--device PATH] [--tick-ms N]\n"
      "              [--max-mail-size BYTES] [--disk-reserve BYTES] [--stopped]\n"
      "              [--on-mail CMD]\n"
      "       tqnetd --config FILE [options]\n"
      "       tqnetd status [--json] [--device PATH]\n"
      "       tqnetd ping PEER [-c N] [--device PATH]\n"
      "\n"
      "  --station NAME        this station's name (1 to 8 characters, as in TQPOST.CFG)\n"
      "  --listen HOST:PORT    UDP address of this station ([HOST]:PORT for IPv6)\n"
      "  --listen-fd N         an inherited UDP socket, bound already (socket\n"
      "                        activation), in place of --listen\n"
      "  --peer NAME=HOST:PORT another station; repeat for every one\n"
      "  --mailbox DIR         the mailbox directory served as \"fserv\"\n"
      "  --key-file FILE       the shared LAN key (hex, mode 0600 or 0400): every\n"
      "                        datagram is sealed with it and checked against it\n"
      "  --device PATH         the device socket (default $XDG_RUNTIME_DIR/tqnet/device,\n"
      "                        else /tmp/tqnet-UID/device)\n"
      "  --tick-ms N           milliseconds per TickCounter count (default 55)\n"
      "  --max-mail-size BYTES the largest mail the file service takes (default 10M;\n"
      "                        K, M, G: binary multiples)\n"
      "  --disk-reserve BYTES  free space of the mailbox's disk that uploads under way\n"
      "                        never take (default 64M)\n"
      "  --stopped             report the LAN as stopped\n"
      "  --on-mail CMD         run CMD MAIL_PATH STATION after a mail is published\n"
      "  --config FILE         read 'key = value' settings (the same names, one\n"
      "                        'peer = NAME=HOST:PORT' per peer); the command line wins\n"
      "Paths (mailbox, key-file, device, config) may start with ~/ for $HOME.\n"
      "\n"
      "For tests: faults on the datagrams this station sends, and the staging sweep's age:\n"
      "  --drop P              drop each with probability P (0 to 1)\n"
      "  --dup P               send each twice with probability P\n"
      "  --delay MS[:JITTER]   delay every copy MS plus 0 to JITTER milliseconds\n"
      "  --seed N              the seed of the random draws (logged at start-up)\n"
      "  --staging-age S       abandon an upload's staging untouched for S seconds\n"
      "                        (default 300)\n";
  EXPECT_EQ(std::string(UsageText()), kUsage);
}

}  // namespace
}  // namespace tq::station
