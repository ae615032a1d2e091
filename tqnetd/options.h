// The station daemon's settings: from the command line and from a
// `key = value` configuration file (see tqnetd/README.md).
#ifndef TQ_TQNETD_OPTIONS_H_
#define TQ_TQNETD_OPTIONS_H_

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tq::station {

// A UDP address, resolved.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string text;  // as written
};

struct Peer {
  std::string name;
  Endpoint endpoint;
};

// Faults put on the datagrams this station sends, for tests
// (tqnetd/fault_injection.h).  All off unless set.
struct FaultSettings {
  double drop = 0;       // probability that a datagram is not sent
  double duplicate = 0;  // probability that it is sent twice
  uint32_t delay_ms = 0;   // every copy waits this long
  uint32_t jitter_ms = 0;  // and a further 0 to this many milliseconds
  std::optional<uint64_t> seed;
  bool Active() const { return drop > 0 || duplicate > 0 || delay_ms > 0 || jitter_ms > 0; }
};

struct StationOptions {
  std::string station;
  Endpoint listen;
  // --listen-fd: an inherited UDP socket, bound already, used in place of
  // binding `listen` (which then describes it); -1 when not given.
  int listen_fd = -1;
  std::vector<Peer> peers;
  std::string mailbox;
  std::string device;  // empty until parsed: the default device path
  std::string key_file;  // the shared LAN key; empty: datagrams are not sealed
  uint32_t tick_ms = 55;
  // The file service's bounds: the largest mail it takes, and the free
  // space of the mailbox's disk that staging never takes.
  uint64_t max_mail_size = 10 * 1024 * 1024;
  uint64_t disk_reserve = 64 * 1024 * 1024;
  bool stopped = false;
  // --on-mail: the new-mail hook's command (tqnetd/mail_hook.h); empty: none.
  std::string on_mail;
  FaultSettings faults;
  // --staging-age (for tests): seconds after which an upload's untouched
  // staging is abandoned and removed.
  uint32_t staging_age_seconds = 300;
  bool help = false;  // --help: print the usage and end
};

constexpr size_t kMaxStationName = 15;
// The names a station and its peers may take: TQPOST.CFG names a machine in
// at most 8 bytes, so a longer name could never be sent to nor start tqpost.
constexpr size_t kMaxMachineName = 8;
constexpr size_t kMaxPeers = 64;

// Fills options from argv (argv[0] is the program).  On a mistake returns
// false with a one-line explanation in error.
bool ParseOptions(int argc, const char* const* argv, StationOptions& options, std::string& error);

// The usage text of --help, made from the table of options.
const char* UsageText();

// One setting the daemon knows, on the command line as --KEY and in a
// configuration file as KEY = VALUE.
enum class Takes { kValue, kFlag };  // a flag stands alone on the command line ("yes")
enum class OptionSection { kStation, kFaults, kHidden };  // where --help shows it
struct OptionSpec {
  const char* key;
  Takes takes;
  // Takes the value into the options; false with the reason in why.  Null
  // for the two the parser takes itself, on the command line only (config,
  // help).
  bool (*apply)(const std::string& value, StationOptions& options, std::string& why);
  const char* argument;  // after the key in --help ("HOST:PORT"); "" for a flag
  OptionSection section;
  const char* help;      // a "\n" goes on in the help column of the next line
};

// Every setting, in the order --help shows them.
std::span<const OptionSpec> OptionTable();

// "HOST:PORT" (an IPv6 host in brackets) into an endpoint; false with a
// reason in error.
bool ParseEndpoint(const std::string& text, Endpoint& endpoint, std::string& error);

}  // namespace tq::station

#endif  // TQ_TQNETD_OPTIONS_H_
