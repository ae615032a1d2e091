/*
 * Gives one daemon a directory tree of its own, starts it there and waits until it can be reached.
 * StartStation writes the paths into the station first, as both the command line and the wait use
 * them, and then takes the appearance of the device socket as the sign of readiness.
 */
#include "bench/bench_station.h"

#include <sys/stat.h>
#include <unistd.h>

namespace tq::bench {
namespace {

bool WaitForSocket(const std::string& path, double seconds) {
  double end = NowSeconds() + seconds;
  while (NowSeconds() < end) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    usleep(2000);
  }
  return false;
}

}  // namespace

bool StartStation(const std::string& tqnetd, const TempDir& dir, Station& station, const std::vector<Peer>& peers,
                  const std::string& key_file) {
  const std::string home = dir / station.name;
  const std::string device_dir = home + "/dev";
  station.mailbox = home + "/mb";
  station.device = device_dir + "/device";
  station.log = home + "/log";
  // Parents come first, and a directory that already exists is a failure, so two stations of one
  // name need different base directories.
  if (mkdir(home.c_str(), 0700) != 0 || mkdir(device_dir.c_str(), 0700) != 0 ||
      mkdir(station.mailbox.c_str(), 0700) != 0) {
    return false;
  }
  std::vector<std::string> argv{tqnetd, "--station", station.name, "--listen",
                                "127.0.0.1:" + std::to_string(station.port), "--mailbox", station.mailbox,
                                "--device", station.device, "--max-mail-size", kMaxMailSize};
  for (const auto& [name, port] : peers) {
    argv.push_back("--peer");
    argv.push_back(name + "=127.0.0.1:" + std::to_string(port));
  }
  if (!key_file.empty()) {
    argv.push_back("--key-file");
    argv.push_back(key_file);
  }
  station.pid = Spawn(argv, station.log);
  // The pid stays in the station even when the wait times out, so the caller must Stop it after a
  // failure too.
  return station.pid > 0 && WaitForSocket(station.device, 5);
}

}  // namespace tq::bench
