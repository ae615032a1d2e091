// The benchmark's station daemons: tqnetd on a port of loopback held for
// it (tests/support/held_port.h), with its mailbox, device socket and log
// in a directory of its own.
#ifndef TQ_BENCH_BENCH_STATION_H_
#define TQ_BENCH_BENCH_STATION_H_

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"

namespace tq::bench {

// Large enough for the 16 MiB rows (the daemon's default is 4 MiB).
constexpr const char* kMaxMailSize = "32M";

struct Station {
  std::string name;
  int port = -1;  // held until the daemon starts
  std::string mailbox;
  std::string device;
  std::string log;
  pid_t pid = -1;
};

// A station's name and port, as another station knows it.
using Peer = std::pair<std::string, int>;

// Starts the daemon of `station` (its name and port set) in dir/NAME, with
// the peers and, when `key_file` is not empty, the LAN key; true once its
// device socket is there.
bool StartStation(const std::string& tqnetd, const TempDir& dir, Station& station, const std::vector<Peer>& peers,
                  const std::string& key_file);

}  // namespace tq::bench

#endif  // TQ_BENCH_BENCH_STATION_H_
