/*
 * Turns the command line and any configuration files into one StationOptions that has been checked
 * as a whole, and produces the usage text from the same table of settings. ParseOptions first
 * collects every setting as plain text together with the place it was written, then applies the
 * file settings followed by the command line's, and ends in Check, which looks at the rules that
 * span several settings. Each row of kOptions names the function that parses and stores its value,
 * so file and command line share one parser per key. The first failure stops everything with a
 * message in error, and options may then be partly filled. Parsing also touches the system: it
 * resolves host names, reads files, and inspects an inherited socket and the mailbox directory.
 */
#include "tqnetd/options.h"

#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include "platform/lan_device.h"
#include "tqnetd/mail_hook.h"
#include "wire/device_frames.h"

namespace tq::station {
namespace {

// One setting as written, not yet parsed. The order in a vector of these matters: they are applied
// front to back, so a later one overwrites an earlier one of the same key, except for peers, which
// add up.
struct Setting {
  std::string key;
  std::string value;
  std::string where;  // for messages: "--listen" or "FILE:LINE"
};

// Blanks inside the text stay: "  a b \r" has its first other character at 2 and its last at 4,
// which gives the 3 characters "a b". The \r is in the set so that a file with CRLF line ends
// reads like any other.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Takes plain decimal digits only, with no sign or blanks, and accepts both bounds. value is
// written only on success, so callers may pass an option's field directly and keep its former
// content on failure.
bool ParseNumber(const std::string& text, uint32_t low, uint32_t high, uint32_t& value) {
  // Nine digits give at most 999999999, which fits in 32 bits, so the sum below cannot wrap. The
  // length counts leading zeros too.
  if (text.empty() || text.size() > 9) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v < low || v > high) return false;
  value = v;
  return true;
}

// A number of bytes, with K, M or G (binary multiples) after it if wanted.
bool ParseByteCount(const std::string& text, uint64_t low, uint64_t high, uint64_t& value) {
  // For "10M" the suffix sets unit to 1048576 and is cut off, leaving "10" and a result of
  // 10485760. Without a suffix unit stays 1 and the last digit is kept.
  std::string digits = text;
  uint64_t unit = 1;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'K': case 'k': unit = uint64_t(1) << 10; break;
      case 'M': case 'm': unit = uint64_t(1) << 20; break;
      case 'G': case 'g': unit = uint64_t(1) << 30; break;
      default: break;
    }
    if (unit != 1) digits.pop_back();
  }
  // A lone suffix such as "K" leaves no digits and is refused here.
  if (digits.empty() || digits.size() > 12) return false;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  v *= unit;
  if (v < low || v > high) return false;
  value = v;
  return true;
}

// The words are matched exactly, so "Yes" or "ON" is refused, as is an empty value. A flag given
// bare on the command line arrives here as "yes".
bool ParseBoolean(const std::string& text, bool& value) {
  if (text == "yes" || text == "true" || text == "1" || text == "on") {
    value = true;
    return true;
  }
  if (text == "no" || text == "false" || text == "0" || text == "off") {
    value = false;
    return true;
  }
  return false;
}

// Station names travel in 16-byte NUL-terminated fields and must be
// comparable as they stand: printable, no blanks, no "=".  They are also
// the machine names of TQPOST.CFG, which hold at most 8 bytes.
bool ValidStationName(const std::string& name) {
  if (name.empty() || name.size() > kMaxMachineName) return false;
  // Read as unsigned so that bytes from 0x80 up pass; as a signed char they would be negative and
  // fall under the 0x20 test. Barring '=' also lets ParsePeer cut NAME=HOST:PORT at the first one.
  for (unsigned char c : name) {
    if (c <= 0x20 || c == 0x7F || c == '=') return false;
  }
  return true;
}

// A path setting with a leading "~/" (or just "~") is taken from the home
// directory, as a shell would have it: $HOME, else the user's entry in the
// password file.  "~name" is not expanded and is refused rather than taken
// for a directory of that name.
bool ExpandHome(const std::string& path, std::string& expanded, std::string& error) {
  // Paths without a tilde, the empty one included, pass through unchanged. A caller that must not
  // have an empty path has to test for it itself.
  if (path.empty() || path[0] != '~') {
    expanded = path;
    return true;
  }
  if (path.size() > 1 && path[1] != '/') {
    error = "'" + path + "': only a leading ~/ (this user's home) is expanded";
    return false;
  }
  std::string home;
  // An empty HOME counts as unset and falls through to the password file.
  if (const char* value = std::getenv("HOME"); value != nullptr && value[0] != '\0') {
    home = value;
  } else if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    home = entry->pw_dir;
  }
  if (home.empty()) {
    error = "'" + path + "': no home directory for ~ (HOME is not set)";
    return false;
  }
  // Only the tilde is dropped: with a home of /home/op, "~/mail" becomes "/home/op" plus "/mail",
  // and "~" alone becomes the home itself.
  expanded = home + path.substr(1);
  return true;
}

// The row of a key; null for a key nobody knows.
const OptionSpec* FindOption(const std::string& key);

// Appends the file's settings in line order without parsing their values; that happens later in
// Apply. Unknown keys and malformed lines are refused here, with FILE:LINE in the message, and
// settings may by then hold the lines before the bad one.
bool ReadConfigFile(const std::string& given, std::vector<Setting>& settings, std::string& error) {
  std::string path;
  if (!ExpandHome(given, path, error)) return false;
  // Read through one descriptor, so that the file whose owner and mode are
  // looked at is the file read.
  struct stat st {};
  std::string content;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  // read_whole stays true only if the file opens, is not a directory and is read up to its end. A
  // read error halfway makes it false, so a truncated file is never parsed as if it were complete.
  bool read_whole = fd >= 0 && fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
  for (char buffer[4096]; read_whole;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // A signal may interrupt the read before it delivers anything; that is no error and the read
    // is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      read_whole = n == 0;
      break;
    }
    content.append(buffer, size_t(n));
  }
  if (fd >= 0) close(fd);
  if (!read_whole) {
    error = "cannot read the configuration file " + path;
    return false;
  }
  std::istringstream in(content);
  // Its new-mail hook is a command run as this user: a file that others
  // may write (or that belongs to somebody but this user or root) does not
  // name one.
  const bool others_may_write = (st.st_mode & 022) != 0 || (st.st_uid != geteuid() && st.st_uid != 0);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string where = path + ":" + std::to_string(number);
    std::string text = Trim(line);
    // A comment must begin its line. A '#' or ';' after a value is part of that value.
    if (text.empty() || text[0] == '#' || text[0] == ';') continue;
    // The first '=' divides key from value, so "peer = B=host:7000" gives the key "peer" and the
    // value "B=host:7000".
    size_t equals = text.find('=');
    if (equals == std::string::npos) {
      error = where + ": expected 'key = value'";
      return false;
    }
    std::string key = Trim(text.substr(0, equals));
    std::string value = Trim(text.substr(equals + 1));
    // A row without an apply function counts as unknown here, which keeps "config" and "help" out
    // of files: one configuration file cannot name another.
    if (const OptionSpec* row = FindOption(key); row == nullptr || row->apply == nullptr) {
      error = where + ": unknown setting '" + key + "'";
      return false;
    }
    // The whole file is refused, not just this line, so the station does not start with its hook
    // silently missing. Other settings are still taken from such a file.
    if (key == "on-mail" && others_may_write) {
      error = where + ": an on-mail command is not taken from a file others may write (" + path +
              " must be this user's, not writable by group or others: chmod go-w)";
      return false;
    }
    settings.push_back(Setting{key, value, where});
  }
  return true;
}

// The address a socket handed to the daemon is bound to.  Only a bound UDP
// socket of IPv4 or IPv6 will do: anything else is a mistake of whoever
// started the daemon, told at once rather than met at the first datagram.
bool DescribeInheritedSocket(int fd, Endpoint& endpoint, std::string& error) {
  // SO_TYPE is asked first because it fails both for a closed descriptor and for one that is no
  // socket, which gives those cases a message of their own.
  int type = 0;
  socklen_t type_length = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0) {
    error = "descriptor " + std::to_string(fd) + " is not an open socket";
    return false;
  }
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (type != SOCK_DGRAM || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      (address.ss_family != AF_INET && address.ss_family != AF_INET6)) {
    error = "descriptor " + std::to_string(fd) + " is not a UDP socket";
    return false;
  }
  // The numeric flags make getnameinfo format the address without asking a name service. A socket
  // that was never bound to a port reports port 0, and that is how it is recognised.
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0 ||
      std::strcmp(port, "0") == 0) {
    error = "the UDP socket of descriptor " + std::to_string(fd) + " is not bound to a port";
    return false;
  }
  endpoint.address = address;
  endpoint.length = length;
  // IPv6 goes in brackets, as ParseEndpoint takes it, since the address itself contains colons.
  endpoint.text = address.ss_family == AF_INET6 ? "[" + std::string(host) + "]:" + port
                                                : std::string(host) + ":" + port;
  return true;
}

// Fills peer step by step, so on failure it may hold a name without an address. ApplyPeer
// therefore parses into a local Peer and adds it to the list only when it is complete.
bool ParsePeer(const std::string& text, Peer& peer, std::string& error) {
  size_t equals = text.find('=');
  if (equals == std::string::npos) {
    error = "a peer is NAME=HOST:PORT, not '" + text + "'";
    return false;
  }
  peer.name = text.substr(0, equals);
  if (!ValidStationName(peer.name)) {
    error = "peer name '" + peer.name +
            "' is not a station name (1 to 8 printable characters, as TQPOST.CFG names machines)";
    return false;
  }
  return ParseEndpoint(text.substr(equals + 1), peer.endpoint, error);
}

// Plain decimal notation only: "0.25", "1", ".5"; nothing strtod would
// also take (exponents, "inf", hexadecimal).
bool ParseProbability(const std::string& text, double& value) {
  if (text.empty() || text.size() > 20) return false;
  bool point = false;
  bool digit = false;
  for (char c : text) {
    if (c == '.') {
      if (point) return false;
      point = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  // A lone "." passes the loop but has no digit, and strtod would turn it into 0.
  if (!digit) return false;
  double v = std::strtod(text.c_str(), nullptr);
  // Both ends count: 0 means never and 1 means every time. Values such as "1.5" get past the
  // character test and are refused here.
  if (!(v >= 0.0 && v <= 1.0)) return false;
  value = v;
  return true;
}

// Needed before strtoul and strtoull, which would also take leading blanks and a sign; a "-1"
// would come back as a huge number.
bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A fault delay: 0 to 60000 milliseconds.
bool ParseMilliseconds(const std::string& text, uint32_t& value) {
  // Five digits reach at most 99999, so strtoul cannot overflow and the limit below does the rest.
  if (!AllDigits(text) || text.size() > 5) return false;
  unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  if (v > 60000) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// How each setting is taken.  Each returns false with the reason in why;
// the caller puts where the setting was written in front of it.
using Value = const std::string&;
using Why = std::string&;

bool ApplyStation(Value v, StationOptions& o, Why why) {
  if (!ValidStationName(v)) {
    why = "station name '" + v +
          "' must be 1 to 8 printable characters without blanks or '=' (TQPOST.CFG names machines in 8)";
    return false;
  }
  o.station = v;
  return true;
}

bool ApplyListen(Value v, StationOptions& o, Why why) { return ParseEndpoint(v, o.listen, why); }

// 0, 1 and 2 are the standard streams, so an inherited socket starts at 3. Only the number is
// stored here; whether it is a bound UDP socket is asked in Check.
bool ApplyListenFd(Value v, StationOptions& o, Why why) {
  uint32_t fd;
  if (!ParseNumber(v, 3, 65535, fd)) {
    why = "listen-fd must be a descriptor from 3 to 65535";
    return false;
  }
  o.listen_fd = static_cast<int>(fd);
  return true;
}

// Each use adds a peer, and peers of the command line join those of a file instead of replacing
// them. Naming the same station in both is therefore an error, found in Check.
bool ApplyPeer(Value v, StationOptions& o, Why why) {
  Peer peer;
  if (!ParsePeer(v, peer, why)) return false;
  if (o.peers.size() >= kMaxPeers) {
    why = "too many peers";
    return false;
  }
  o.peers.push_back(std::move(peer));
  return true;
}

// An empty path gets through here and is caught in Check as a missing mailbox directory.
bool ApplyMailbox(Value v, StationOptions& o, Why why) { return ExpandHome(v, o.mailbox, why); }

bool ApplyDevice(Value v, StationOptions& o, Why why) {
  // An empty device would look to Check like one not given and be replaced by the default path
  // without a word.
  if (v.empty()) {
    why = "the device path is empty";
    return false;
  }
  return ExpandHome(v, o.device, why);
}

bool ApplyKeyFile(Value v, StationOptions& o, Why why) {
  // Tested here because ExpandHome passes an empty path on as it is.
  if (v.empty()) {
    why = "the key file path is empty";
    return false;
  }
  return ExpandHome(v, o.key_file, why);
}

bool ApplyTickMs(Value v, StationOptions& o, Why why) {
  if (!ParseNumber(v, 1, tqnet::kMaxTickMs, o.tick_ms)) {
    why = "tick-ms must be 1 to " + std::to_string(tqnet::kMaxTickMs);
    return false;
  }
  return true;
}

// Both bounds are included: "1K" is the 1024 of the lower one and "2G" the 2147483648 of the upper
// one.
bool ApplyMaxMailSize(Value v, StationOptions& o, Why why) {
  // A mail's offsets travel in 32 bits.
  if (!ParseByteCount(v, 1024, uint64_t(2) << 30, o.max_mail_size)) {
    why = "max-mail-size must be 1K to 2G bytes";
    return false;
  }
  return true;
}

bool ApplyDiskReserve(Value v, StationOptions& o, Why why) {
  if (!ParseByteCount(v, 0, uint64_t(1) << 40, o.disk_reserve)) {
    why = "disk-reserve must be 0 to 1024G bytes";
    return false;
  }
  return true;
}

bool ApplyStopped(Value v, StationOptions& o, Why why) {
  if (!ParseBoolean(v, o.stopped)) {
    why = "stopped must be yes or no";
    return false;
  }
  return true;
}

// Shared by drop and dup; key only names the setting in the message.
bool ApplyProbability(const char* key, Value v, double& p, Why why) {
  if (!ParseProbability(v, p)) {
    why = std::string(key) + " must be a probability from 0 to 1, not '" + v + "'";
    return false;
  }
  return true;
}

// The command is split only to find out whether it can be; the words are thrown away and the text
// is stored as written.
bool ApplyOnMail(Value v, StationOptions& o, Why why) {
  std::vector<std::string> words;
  if (!SplitHookCommand(v, words)) {
    why = "on-mail needs a command (a quote left open?)";
    return false;
  }
  o.on_mail = v;
  return true;
}

bool ApplyDrop(Value v, StationOptions& o, Why why) { return ApplyProbability("drop", v, o.faults.drop, why); }

bool ApplyDup(Value v, StationOptions& o, Why why) {
  return ApplyProbability("dup", v, o.faults.duplicate, why);
}

// MS or MS:JITTER: every copy waits MS plus a jitter drawn evenly from 0 to
// JITTER milliseconds.
bool ApplyDelay(Value v, StationOptions& o, Why why) {
  const size_t colon = v.find(':');
  uint32_t delay = 0, jitter = 0;
  // Without a colon substr takes the whole text and the jitter stays 0. "50:20" gives 50 and 20,
  // while "50:" is refused because the empty part after the colon is no number.
  if (!ParseMilliseconds(v.substr(0, colon), delay) ||
      (colon != std::string::npos && !ParseMilliseconds(v.substr(colon + 1), jitter))) {
    why = "delay must be MS or MS:JITTER, each 0 to 60000 milliseconds, not '" + v + "'";
    return false;
  }
  // Stored only after both parts have parsed, so a bad jitter does not leave a new delay behind.
  o.faults.delay_ms = delay;
  o.faults.jitter_ms = jitter;
  return true;
}

bool ApplyStagingAge(Value v, StationOptions& o, Why why) {
  if (!ParseNumber(v, 1, 86400, o.staging_age_seconds)) {
    why = "staging-age must be 1 to 86400 seconds";
    return false;
  }
  return true;
}

bool ApplySeed(Value v, StationOptions& o, Why why) {
  bool ok = AllDigits(v) && v.size() <= 20;
  unsigned long long n = 0;
  if (ok) {
    // Twenty digits can still exceed 64 bits: 18446744073709551616 passes the length test, and
    // only errno tells it from the largest valid seed. errno must be cleared first, since strtoull
    // does not reset it on success.
    errno = 0;
    n = std::strtoull(v.c_str(), nullptr, 10);
    ok = errno == 0;
  }
  if (!ok) {
    why = "seed must be a number from 0 to 18446744073709551615, not '" + v + "'";
    return false;
  }
  o.faults.seed = static_cast<uint64_t>(n);
  return true;
}

// Every setting, in the order of the usage text.  A new setting is one row
// here (and its line in the usage synopsis if it belongs there).  The help
// text's "\n" starts a line indented to the help column.
const OptionSpec kOptions[] = {
    {"station", Takes::kValue, ApplyStation, "NAME", OptionSection::kStation,
     "this station's name (1 to 8 characters, as in TQPOST.CFG)"},
    {"listen", Takes::kValue, ApplyListen, "HOST:PORT", OptionSection::kStation,
     "UDP address of this station ([HOST]:PORT for IPv6)"},
    {"listen-fd", Takes::kValue, ApplyListenFd, "N", OptionSection::kStation,
     "an inherited UDP socket, bound already (socket\nactivation), in place of --listen"},
    {"peer", Takes::kValue, ApplyPeer, "NAME=HOST:PORT", OptionSection::kStation,
     "another station; repeat for every one"},
    {"mailbox", Takes::kValue, ApplyMailbox, "DIR", OptionSection::kStation,
     "the mailbox directory served as \"fserv\""},
    {"key-file", Takes::kValue, ApplyKeyFile, "FILE", OptionSection::kStation,
     "the shared LAN key (hex, mode 0600 or 0400): every\ndatagram is sealed with it and checked against it"},
    {"device", Takes::kValue, ApplyDevice, "PATH", OptionSection::kStation,
     "the device socket (default $XDG_RUNTIME_DIR/tqnet/device,\nelse /tmp/tqnet-UID/device)"},
    {"tick-ms", Takes::kValue, ApplyTickMs, "N", OptionSection::kStation,
     "milliseconds per TickCounter count (default 55)"},
    {"max-mail-size", Takes::kValue, ApplyMaxMailSize, "BYTES", OptionSection::kStation,
     "the largest mail the file service takes (default 10M;\nK, M, G: binary multiples)"},
    {"disk-reserve", Takes::kValue, ApplyDiskReserve, "BYTES", OptionSection::kStation,
     "free space of the mailbox's disk that uploads under way\nnever take (default 64M)"},
    {"stopped", Takes::kFlag, ApplyStopped, "", OptionSection::kStation, "report the LAN as stopped"},
    {"on-mail", Takes::kValue, ApplyOnMail, "CMD", OptionSection::kStation,
     "run CMD MAIL_PATH STATION after a mail is published"},
    // No apply: the parser itself takes these two, on the command line only.
    {"config", Takes::kValue, nullptr, "FILE", OptionSection::kStation,
     "read 'key = value' settings (the same names, one\n'peer = NAME=HOST:PORT' per peer); the command line wins"},
    {"help", Takes::kFlag, nullptr, "", OptionSection::kHidden, ""},
    {"drop", Takes::kValue, ApplyDrop, "P", OptionSection::kFaults, "drop each with probability P (0 to 1)"},
    {"dup", Takes::kValue, ApplyDup, "P", OptionSection::kFaults, "send each twice with probability P"},
    {"delay", Takes::kValue, ApplyDelay, "MS[:JITTER]", OptionSection::kFaults,
     "delay every copy MS plus 0 to JITTER milliseconds"},
    {"seed", Takes::kValue, ApplySeed, "N", OptionSection::kFaults,
     "the seed of the random draws (logged at start-up)"},
    {"staging-age", Takes::kValue, ApplyStagingAge, "S", OptionSection::kFaults,
     "abandon an upload's staging untouched for S seconds\n(default 300)"},
};

// Keys are compared exactly, case included and without abbreviations. The pointer leads into the
// constant table and stays valid as long as the program runs.
const OptionSpec* FindOption(const std::string& key) {
  for (const OptionSpec& row : kOptions) {
    if (key == row.key) return &row;
  }
  return nullptr;
}

// Runs the row's parser and puts the setting's origin before its reason, as in "--seed: seed must
// be ...". Keys were already looked up when the settings were collected.
bool Apply(const Setting& s, StationOptions& options, std::string& error) {
  const OptionSpec* row = FindOption(s.key);
  if (row == nullptr || row->apply == nullptr) return true;
  std::string why;
  if (!row->apply(s.value, options, why)) {
    error = s.where + ": " + why;
    return false;
  }
  return true;
}

// One section's lines of the usage text: "  --key ARG" in a column of 22,
// then the help, its further lines indented to the same column.
void AppendOptionLines(OptionSection section, std::string& text) {
  constexpr size_t kHelpColumn = 24;
  for (const OptionSpec& row : kOptions) {
    if (row.section != section) continue;
    std::string head = std::string("  --") + row.key;
    if (row.argument[0] != '\0') head += std::string(" ") + row.argument;
    head += ' ';
    if (head.size() > kHelpColumn) head += "\n";
    text += head;
    // The padding brings the help to its column: "  --tick-ms N " is 14 characters long and gets
    // 10 blanks, while "  --peer NAME=HOST:PORT " is exactly 24 and gets none.
    if (head.size() < kHelpColumn) text.append(kHelpColumn - head.size(), ' ');
    for (const char* c = row.help; *c != '\0'; ++c) {
      text += *c;
      if (*c == '\n') text.append(kHelpColumn, ' ');
    }
    text += '\n';
  }
}

// Looks at what no single setting can tell: what is missing, what excludes what, and how peers fit
// the station. It runs after all settings are applied, so their order does not matter to it, and
// it also fills in the listening address and the device path where they are derived.
bool Check(StationOptions& options, std::string& error) {
  if (options.station.empty()) {
    error = "no station name (--station NAME)";
    return false;
  }
  if (options.listen_fd >= 0) {
    // A length other than 0 means that a listen setting was applied. The two may come from
    // different places: a listen in the file and a --listen-fd on the command line also clash.
    if (options.listen.length != 0) {
      error = "give --listen or --listen-fd, not both";
      return false;
    }
    // Has to come before the test for a missing address and before the peers' families are
    // compared, because it fills options.listen from the socket.
    if (!DescribeInheritedSocket(options.listen_fd, options.listen, error)) return false;
  }
  if (options.listen.length == 0) {
    error = "no listening address (--listen HOST:PORT or --listen-fd N)";
    return false;
  }
  if (options.mailbox.empty()) {
    error = "no mailbox directory (--mailbox DIR)";
    return false;
  }
  struct stat st {};
  // stat follows symbolic links, so a link to a directory will do.
  if (stat(options.mailbox.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "the mailbox " + options.mailbox + " is not a directory";
    return false;
  }
  for (size_t i = 0; i < options.peers.size(); ++i) {
    const Peer& p = options.peers[i];
    if (p.name == options.station) {
      error = "peer " + p.name + " is this station itself";
      return false;
    }
    if (p.endpoint.address.ss_family != options.listen.address.ss_family) {
      error = "peer " + p.name + " (" + p.endpoint.text +
              ") is not of the listening address's family";
      return false;
    }
    // Comparing with the earlier peers only meets each pair once and never compares a peer with
    // itself.
    for (size_t j = 0; j < i; ++j) {
      if (options.peers[j].name == p.name) {
        error = "peer " + p.name + " is named twice";
        return false;
      }
    }
  }
  if (options.device.empty()) options.device = DefaultDevicePath();
  return true;
}

}  // namespace

// Accepts HOST:PORT and [HOST]:PORT and resolves the host at once, so the call may wait for a name
// service. endpoint is written only when everything has succeeded.
bool ParseEndpoint(const std::string& text, Endpoint& endpoint, std::string& error) {
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "address '" + text + "' is not [HOST]:PORT";
      return false;
    }
    // For "[::1]:7000" the bracket closes at 4, so the host is the 3 characters from 1, "::1", and
    // the port starts at 6, after "]:".
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon divides host from port, so an unbracketed "::1:7000" is read as host "::1"
    // and port 7000.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      error = "address '" + text + "' has no port (HOST:PORT)";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  uint32_t number;
  // Checked here because the resolver is told to expect a number; a service name such as "domain"
  // is refused, and so is port 0.
  if (!ParseNumber(port, 1, 65535, number)) {
    error = "port '" + port + "' of '" + text + "' is not a number from 1 to 65535";
    return false;
  }
  if (host.empty()) {
    error = "address '" + text + "' has no host";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    error = "cannot resolve host '" + host + "': " + gai_strerror(rc);
    return false;
  }
  // Of several addresses found only the first is used, whichever family it has. It is copied out
  // before the list is freed, and text keeps what was written, not the address it resolved to.
  std::memcpy(&endpoint.address, found->ai_addr, found->ai_addrlen);
  endpoint.length = found->ai_addrlen;
  endpoint.text = text;
  freeaddrinfo(found);
  return true;
}

// Nothing is applied until all arguments are split and all configuration files are read, so a
// --config counts the same wherever it stands. Success means that Check has passed, or that
// options.help is set.
bool ParseOptions(int argc, const char* const* argv, StationOptions& options, std::string& error) {
  std::vector<Setting> from_line;
  std::vector<std::string> config_files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) {
      error = "unexpected argument '" + arg + "'";
      return false;
    }
    std::string key = arg.substr(2);
    std::string value;
    bool inline_value = false;
    // Only the first '=' divides, so "--peer=B=host:7000" keeps "B=host:7000" as its value.
    size_t equals = key.find('=');
    if (equals != std::string::npos) {
      value = key.substr(equals + 1);
      key = key.substr(0, equals);
      inline_value = true;
    }
    const OptionSpec* row = FindOption(key);
    if (row == nullptr) {
      error = "unknown option '--" + key + "'";
      return false;
    }
    if (row->takes == Takes::kFlag) {
      if (inline_value && key == "help") {
        error = "--help takes no value";
        return false;
      }
      // A flag does not take the next argument: "--stopped=no" works, but in "--stopped no" the
      // "no" is then refused as an unexpected argument.
      if (!inline_value) value = "yes";
    } else if (!inline_value) {
      if (i + 1 >= argc) {
        error = "option --" + key + " needs a value";
        return false;
      }
      // The next argument is taken as the value whatever it looks like, even when it begins with
      // "--".
      value = argv[++i];
    }
    // Returns at once, without reading files or running Check, so help works without a station
    // name. The caller must test options.help before using anything else. A mistake in an earlier
    // argument is still reported first.
    if (key == "help") {
      options.help = true;
      return true;
    }
    if (key == "config") {
      config_files.push_back(value);
      continue;
    }
    from_line.push_back(Setting{key, value, "--" + key});
  }
  // The file first, so that the command line has the last word.
  std::vector<Setting> settings;
  // Files are read in the order given, so where two of them set the same key, the later file wins.
  for (const std::string& file : config_files) {
    if (!ReadConfigFile(file, settings, error)) return false;
  }
  settings.insert(settings.end(), from_line.begin(), from_line.end());
  for (const Setting& s : settings) {
    if (!Apply(s, options, error)) return false;
  }
  return Check(options, error);
}

// The span refers to the constant table itself, so it may be kept for as long as the program runs.
std::span<const OptionSpec> OptionTable() { return kOptions; }

const char* UsageText() {
  // Built on the first call and kept, which is why the returned pointer stays valid and the caller
  // must not free it.
  static const std::string text = [] {
    std::string t =
        "usage: tqnetd --station NAME (--listen HOST:PORT | --listen-fd N)\n"
        "              [--peer NAME=HOST:PORT ...]\n"
        "              --mailbox DIR [--key-file FILE] [--device PATH] [--tick-ms N]\n"
        "              [--max-mail-size BYTES] [--disk-reserve BYTES] [--stopped]\n"
        "              [--on-mail CMD]\n"
        "       tqnetd --config FILE [options]\n"
        "       tqnetd status [--json] [--device PATH]\n"
        "       tqnetd ping PEER [-c N] [--device PATH]\n"
        "\n";
    AppendOptionLines(OptionSection::kStation, t);
    t += "Paths (mailbox, key-file, device, config) may start with ~/ for $HOME.\n"
         "\n"
         "For tests: faults on the datagrams this station sends, and the staging sweep's age:\n";
    AppendOptionLines(OptionSection::kFaults, t);
    return t;
  }();
  return text.c_str();
}

}  // namespace tq::station
